// Process entry point: everything happens in the driver.
#include "front/driver.h"

int main(int argc, char **argv)
{
    return nimbrook::run_driver(argc, argv);
}
