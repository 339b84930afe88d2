#pragma once
// Addresses as messages show them: the user information (a user name, a password) before the host
// never shown. It is taken up to the last "@" of the address, so that a password with an unencoded
// "@", "/", "?" or "#" in it, which no URL parser would read as intended, is hidden whole too.
#include <string>
#include <string_view>

// The address with what lies between "://" and its last "@" replaced by "***":
// "https://***@proxy:3128". Unchanged when it holds no "@" after "://".
std::string address_shown(std::string_view address);

// Text with every address in it shown so: an address begins with a scheme's "://" and runs to the
// next white space or quote mark (or the end), as in libcurl's error texts.
std::string without_user_info(std::string_view text);
