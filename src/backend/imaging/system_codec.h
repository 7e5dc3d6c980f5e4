#pragma once
// The platform's imaging codecs: HEIC/HEIF files are decoded through
// libheif, in a worker process the operating system holds to what the
// file's boxes claim (a file that passes its limits is refused, never the
// backend's end), and the last fallback of the RAW chain would be a system RAW
// codec, which this platform does not have (that stage always fails with a
// fixed text so the chain moves on).
//
// The image comes back as the file stores it: no orientation is applied here
// (the EXIF step applies it once, for every format alike).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// Decodes the primary image of a HEIF container to RGB. \p label names the
/// kind of file in the error texts ("HEIC/HEIF", "RAW"). The decode stops
/// with a text when \p control says so, when it passes its memory limit or
/// processor time, or when its worker is killed or missing.
std::expected<DecodedImage, std::string> decode_heif(const std::filesystem::path& path,
                                                     std::string_view label,
                                                     const DecodeControl& control = {});

/// The most memory decode_heif() would hold at once for the file: the
/// memory limit of its worker, from what the check before decoding claims
/// and the file's size; the error when that check refuses the file
/// (decode_heif() then refuses it too).
std::expected<std::uint64_t, std::string> heif_decode_bytes(const std::filesystem::path& path);

/// The Exif block of the primary image of the HEIF file whose bytes are
/// \p file, from its TIFF header on, as libheif finds it (in a worker, as
/// decode_heif() decodes); none when it has none. Fails with the check's
/// refusal or the worker's failure.
std::expected<std::optional<std::string>, std::string> read_heif_exif_block(
    std::string_view file, const DecodeControl& control = {});

/// The system RAW codec stage; on this platform it always fails with a text
/// that begins "请确认 Windows Raw Image Extension 已安装，或改用 RAW+JPG 双拍: ".
std::expected<DecodedImage, std::string> decode_raw_with_system_codec(
    const std::filesystem::path& path);

/// Whether an HEVC-coded HEIF image can be decoded here.
std::expected<bool, std::string> heif_decoder_available();

}  // namespace vorpix
