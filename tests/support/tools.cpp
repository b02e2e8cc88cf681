// Probes of the outside programs: each runs the program's own version or a
// harmless command and looks for the name it prints of itself.
#include "support/tools.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbrook_test
{

namespace
{

// Standard output and error of command run by sh, and whether it exited 0.
bool shell_output(const std::string &command, std::string *out)
{
    FILE *p = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr) return false;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when command exits 0 and prints text.
bool prints(const std::string &command, const std::string &text)
{
    std::string out;
    return shell_output(command, &out) && out.find(text) != std::string::npos;
}

bool on_path(const char *name)
{
    return prints(std::string("command -v ") + name, name);
}

std::string probe(tool t)
{
    switch (t) {
    case tool::imagemagick:
        if (!prints("convert -version", "ImageMagick") ||
            !prints("identify -version", "ImageMagick"))
            return "needs ImageMagick's convert and identify (Debian package imagemagick)";
        return "";
    case tool::sox:
        if (!prints("sox --version", "SoX") || !on_path("soxi"))
            return "needs sox and soxi (Debian package sox)";
        return "";
    case tool::strace:
        if (!prints("strace -V", "strace") || !prints("strace -o /dev/null echo traced", "traced"))
            return "needs a working strace (Debian package strace)";
        return "";
    case tool::valgrind:
        if (!prints("valgrind --version", "valgrind-"))
            return "needs valgrind (Debian package valgrind)";
        return "";
    case tool::runuser:
        if (getuid() != 0) return "needs root to run commands as nobody";
        if (!prints("runuser -u nobody -- echo ran", "ran"))
            return "needs runuser (Debian package util-linux)";
        return "";
    }
    return "unknown tool";
}

} // namespace

std::string missing_tool(tool t)
{
    static std::string answers[5];
    static bool probed[5];
    const int i = static_cast<int>(t);
    if (!probed[i]) {
        answers[i] = probe(t);
        probed[i] = true;
    }
    return answers[i];
}

} // namespace nimbrook_test
