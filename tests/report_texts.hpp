// The write stage's reports as the tool prints them, before the support
// notice: the unit tests see them alone, the command-line tests with it.
#pragma once

#include <string>

inline const std::string kNetworkDriveHint =
    "Also, make sure it is flagged read/write if it is on a network drive.\n";

inline const std::string kPatchWriteReport =
    "Could not write patch to file.\n"
    "Check to see if you have rights sufficient to write to the file.\n" +
    kNetworkDriveHint;

inline const std::string kChecksumReadReport =
    "Could not read checksum data from file.\n"
    "Check to see if you have rights sufficient to read from the file.\n" +
    kNetworkDriveHint;

inline const std::string kChecksumWriteReport =
    "Could not write checksum data to file.\n"
    "Check to see if you have rights sufficient to write to the file.\n" +
    kNetworkDriveHint;

// Added to a report when the file could not be put back as it was.
inline const std::string kNotRestored =
    "Could not restore the file to its state before the patch.\n";
