// The one reading of an archive that planning and extraction share: every
// record converted to an entry by the same rules, in archive order.
#pragma once

#include <functional>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/runtimerelease/archive.h"
#include "internal/runtimerelease/formats.h"

namespace halyx::runtimerelease {

// The entry of a tar header or a zip record; refusals are ReleaseArchiveErrors.
errs::Result<ReleaseArchiveEntry> tarArchiveEntry(const formats::TarHeader& header);
errs::Result<ReleaseArchiveEntry> zipArchiveEntry(const formats::ZipFile& file);

// Given each entry and, when contents are wanted, a reader of its content
// (null for directories and symlinks). A visitor failure ends the walk and is
// returned as it is.
using ArchiveEntryVisitor = std::function<errs::Status(const ReleaseArchiveEntry&, Reader* content)>;
errs::Status walkReleaseArchive(Reader& reader, std::string_view archive_format, bool with_contents,
                                const ArchiveEntryVisitor& visit);

// ("archiveFormat", "must be tar.gz, tar.zst, or zip") for any other text.
errs::Status checkArchiveFormat(std::string_view archive_format);

}  // namespace halyx::runtimerelease
