// Whether the bring-up may change interface settings at all.
#pragma once

// True when the process holds CAP_NET_ADMIN in its effective set (root does, unless it was
// dropped), or when the kernel cannot say: then the changes themselves will tell.
bool may_change_interfaces();
