// Parity assignment: partners get opposite parities, and each group of linked
// entries the parity under which fewer of its pixels are switched.
#pragma once

namespace nimbrook
{

// Entries 0..colours_used-1: every parity becomes 0 or 1, every weight is 0
// again on return. Reads zeros, ones and partner.
void assign_parity();

// Ends the run (status 8, nothing written yet) if an entry that carries bits
// has a partner of its own parity: its pixels could not carry both values.
void check_partner_parities();

} // namespace nimbrook
