#pragma once
// Memory for large buffers that are filled once from end to end, such as
// the plan of a large reply being printed. Page faults are dear (on the
// virtual machines this runs on, several microseconds each), and a buffer
// of megabytes on the usual 4 KiB pages takes hundreds of them.

#include <memory_resource>

namespace json {

// A resource that gives blocks of 2 MiB or more mappings of their own,
// aligned to 2 MiB and advised for the kernel's large pages (taken where
// the kernel has them on request), so that filling one costs a fault per
// 2 MiB; a whole large page is then resident once touched. Smaller blocks
// come from operator new. Throws std::bad_alloc when the system has no
// memory to give. One instance serves the whole process.
std::pmr::memory_resource* largePages();

}  // namespace json
