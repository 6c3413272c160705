// Small private files written whole: a reader sees the old content or the new one, never a part.
// A file is written to a temporary name in the same folder (created exclusively, mode 0600),
// synced, and renamed over the old one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "settings/settings_result.h"

namespace quill {

// Anything longer than this is not one of ours: it is not read.
inline constexpr std::size_t kMaxSettingsFileBytes = 4096;

// The whole content of a small regular file, or nothing when it is missing, not a regular
// file, unreadable or over kMaxSettingsFileBytes.
std::optional<std::string> ReadSmallFile(const std::string& path);

// Creates `dir` and any missing parents; the folders it creates get mode 0700. An existing
// folder keeps its mode. Nothing when `dir` is a folder afterwards.
std::optional<SettingsError> MakeFolders(const std::string& dir);

// Writes `content` to a new file beside `finalPath` (created exclusively with mode 0600) and
// syncs it. The temporary name, or why it failed after removing whatever it created.
std::variant<std::string, SettingsError> WriteTemporary(const std::string& finalPath,
                                                        const std::string& content);

// Renames `temp` over `finalPath`; removes `temp` when that fails.
std::optional<SettingsError> ReplaceWith(const std::string& temp, const std::string& finalPath);

// Writes `content` whole to `finalPath` (a temporary file, then a rename) and syncs `dir`.
std::optional<SettingsError> WriteWhole(const std::string& dir, const std::string& finalPath,
                                        const std::string& content);

// Makes renames and removals in `dir` durable.
void SyncFolder(const std::string& dir);

}  // namespace quill
