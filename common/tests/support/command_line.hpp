#pragma once
// A command line as a list of words, for the tests of the programs' parsers.
#include <string>
#include <vector>

namespace qorv::testing_support {

// Calls `parse(argc, argv)` with `program` as argv[0] and the words after it.
template <class Parse>
auto parse_words(Parse parse, const char* program, const std::vector<std::string>& words) {
    std::vector<const char*> argv{program};
    for (const std::string& w : words) argv.push_back(w.c_str());
    return parse(static_cast<int>(argv.size()), argv.data());
}

// The words as one line, for a failure's trace.
inline std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += w + " ";
    return out;
}

}  // namespace qorv::testing_support
