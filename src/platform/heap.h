// The heap.
#pragma once

#include <cstddef>

// Returns nullptr when no memory is left (or a test has made it fail).
void *heap_alloc(std::size_t size);
void heap_free(void *block);
