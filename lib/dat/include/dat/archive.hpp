#pragma once

// The TMA archive: its record layout, its reader and its stream writer.
#include "dat/archive_format.hpp"
#include "dat/archive_reader.hpp"
#include "dat/archive_writer.hpp"
