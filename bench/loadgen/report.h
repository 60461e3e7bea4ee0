// The machine-read output: one JSON object per line on stdout, flushed at
// once (a script may be waiting for it). Progress goes to stderr.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quendal::loadgen {

using JsonLine = nlohmann::ordered_json;

void Emit(const JsonLine& line);

// A progress or diagnostic line on stderr.
void Note(const std::string& text);

// x rounded to 3 decimals, for figures in the output.
double Round3(double x);

}  // namespace quendal::loadgen
