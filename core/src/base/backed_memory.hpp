// Large result lists sized with their pages already backed.
#pragma once

#include <cstddef>
#include <vector>

namespace vornak::backed_memory {

// Sizes v to n values (zero-filled, like resize) with its pages already backed. A list
// of tens of megabytes touched one 4 KiB page fault at a time, on the one thread that
// fills it, costs about as much as computing its values: large lists are backed by huge
// pages where the system grants them, and the kernel backs them in slices on the pool's
// threads, one request per slice. Where the system takes neither request, the pages are
// backed as they are first written instead. A vector that already holds n values of
// capacity is only resized, so lists kept from call to call cost nothing here.
void resize_backed(std::vector<double>& v, std::size_t n);

}  // namespace vornak::backed_memory
