// The structural invariants of every open index, checked from inside the
// library's records. Shared by the reliability suites and the fuzz targets,
// so it depends on nothing but the library.
#pragma once

#include <string>

// The first violated invariant of any open index, or "" when all hold:
// slots (a live slot has its id and text, a deleted one has neither),
// id map, token totals, term chains and postings, the sorted terms of the
// fast engine, the search scratch being zero between calls, and the
// search's kept bitmaps holding their terms' slots.
std::string CheckInvariants();
