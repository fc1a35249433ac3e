#pragma once
// Which files the pipeline takes in from a watched folder: an existing regular file
// (links followed) with one of the accepted extensions and a name that editors,
// browsers, sync tools and the system do not leave behind while they work.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvik {

// True when the last path component has an extension (text after its last dot, the
// name's leading dot not counting) that lower-cases to an accepted document type.
bool is_supported_extension(const std::filesystem::path& path);

// True for temporary and system names (leading "." or "~", ".tmp"/".partial"/
// ".crdownload" suffixes, desktop.ini and the like). A path without a usable file name
// counts as ignored; a name that is not valid UTF-8 is judged by its readable parts.
bool is_ignored_file(const std::filesystem::path& path);

// The whole admission test: regular file (following links), supported, not ignored.
bool is_accepted_file(const std::filesystem::path& path);

// Accepted files directly inside `folder`, in listing order. Never fails: an unreadable
// folder gives an empty list.
std::vector<std::filesystem::path> list_folder_files(const std::filesystem::path& folder);

// Accepted files in `folder` and every sub-folder at any depth, depth-first with each
// sub-folder's files at its place in the listing. Links to directories are followed;
// each directory is entered once, so a link cycle cannot make the scan run forever.
std::vector<std::filesystem::path> collect_files_recursive(const std::filesystem::path& folder);

// The name and extension of a path as the pipeline records them: the last component
// ("unknown" when there is none or it is not valid text) and the text after its last
// dot as written (empty when none or when that text is not valid UTF-8).
std::string file_name_of(const std::filesystem::path& path);
std::string file_extension_of(const std::filesystem::path& path);

}  // namespace quorvik
