// What the file data and name callbacks share: the access and attribute conversions of new and
// opened objects and their log forms.
#pragma once

#include <cstdint>
#include <string>

#include "profiles/uProfiles.h"
#include "sftp/SftpTypes.h"

namespace ferrodisk {

// Read when any reading right is asked for, Write when any writing right is.
sftp::TSftpOpenModes AccessToOpenModes(std::uint32_t DesiredAccess);
// Attrib-bits for Windows attributes; nothing for 0, DIRECTORY, NORMAL or those two together.
void WindowsToAttribBits(std::uint32_t FileAttributes, sftp::TSftpAttributes& Record);
// The profile's permissions for a new object into Record; false (and logged) when none apply.
bool ApplyPermissions(const TDriveProfile& Profile, const std::string& Name, bool Directory,
                      sftp::TSftpAttributes& Record);
// A context's identity in hex, for the log.
std::string ContextText(const void* Context);
// A refusal of an attribute change that the profile's "ignore errors" of times may forgive.
bool IsForgivableAttributeRefusal(int Code);
// "2026-12-13 10:00:00.000" (UTC) of an SFTP time.
std::string UnixTimeText(std::int64_t Seconds, std::uint32_t Nanoseconds);

}  // namespace ferrodisk
