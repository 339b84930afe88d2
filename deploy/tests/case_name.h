#pragma once
// Test names for the rows of a table of cases.
#include <cctype>
#include <string>
#include <string_view>

// The description as a test name: its words capitalised, all but letters and digits left out.
inline std::string case_name(std::string_view what) {
    std::string name;
    bool word_start = true;
    for (char c : what) {
        bool alphanumeric = std::isalnum(static_cast<unsigned char>(c));
        if (alphanumeric) name += word_start ? static_cast<char>(std::toupper(c)) : c;
        if (c == ' ')
            word_start = true;
        else if (alphanumeric)
            word_start = false;
    }
    return name;
}
