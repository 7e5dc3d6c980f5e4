#pragma once
// Turning a photo file into an 8-bit RGB raster, the decoder chosen by the
// file's extension: camera JPEGs through libjpeg-turbo, HEIC/HEIF through the
// system HEIF layer, camera RAW files through a chain of fallbacks (LibRaw
// development, LibRaw's embedded preview, a scan for embedded JPEG streams,
// the system RAW codec), everything else through the generic decoders.
//
//   VORPIX_ASSIGN_OR_RETURN(DecodedImage img, vorpix::decode_image(path));
//   // on failure the text is, e.g., "加载失败: ..."
//
// No EXIF orientation and no resizing are applied here (see orientation.h).
// Failures are texts; the RAW chain joins one text per failed stage with "；".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// Decodes the photo at \p path; nothing is cached between calls. Safe to
/// call from many threads at once. A decode that runs outside this process
/// (HEIF) ends early when \p control says stop, failing with the reason.
std::expected<DecodedImage, std::string> decode_image(const std::filesystem::path& path,
                                                      const DecodeControl& control = {});

/// "success" for 0, else LibRaw's message and the code, "msg (code)", or
/// "LibRaw error <code>" when LibRaw has no message.
std::string libraw_error_text(int code);

/// Outcome of scanning a whole file for JPEG streams (FF D8 ... FF D9).
struct EmbeddedJpeg {
  enum class Outcome { found, none, failed };
  Outcome outcome = Outcome::none;
  std::size_t offset = 0;  ///< found: first byte of the stream
  std::size_t length = 0;  ///< found: bytes up to and including FF D9
  std::string error;       ///< failed: the last decoder text
};

/// Finds the longest stream that decodes in one forward pass (the earliest
/// among equal lengths); none when no start marker occurs at all.
EmbeddedJpeg find_embedded_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace vorpix
