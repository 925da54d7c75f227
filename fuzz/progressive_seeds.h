// Seeds for the fast JPEG paths: progressive files of every kind of
// progression, with restart markers, cut short, and with damaged scan
// headers and tables.
#pragma once

#include <string>

// Writes them into `dir`, each named progression-*.jpg.
void WriteProgressiveSeeds(const std::string& dir);
