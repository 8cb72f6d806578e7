// The version line every program prints, and the build numbers read out of version texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ludra::version {

// Set when the program is built: the build's sequence number in decimal, and the short id of the
// source commit.
std::string_view Build();
std::string_view Commit();

// "0.1.0+" Build "." Commit. The part before "+" never changes; builds are ordered by the number
// after it.
std::string Line();

// Whether any argument is exactly "--version", "-version" or "version"; the others are not looked
// at, so "version" counts even where an option expects a value.
bool WantsVersion(std::span<const std::string> args);

// args without the program's own name. When WantsVersion(args), prints Line() and a line feed to
// standard output and ends the process with status 0; otherwise does nothing. Programs call it
// before their own option parsing.
void MaybePrint(std::span<const std::string> args);

// The build number inside a version text: what follows the first "+" up to the next ".", trimmed
// of white space, read as a signed decimal integer. 0 when there is none or it is not a number
// that fits 64 bits; callers read 0 as "no comparable version".
int64_t ParseBuildNum(std::string_view version);

// This program's own build number: Build() read whole as a decimal integer, else 0.
int64_t Num();

}  // namespace ludra::version
