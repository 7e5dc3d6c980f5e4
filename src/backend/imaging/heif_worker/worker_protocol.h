#pragma once
// Private to the imaging folder: how the backend and the HEIF worker
// program (vorpix-heif-worker) talk. The backend starts the worker with an
// argument vector and three descriptors; the worker limits itself, does one
// job on the photo and reports once:
//
//   vorpix-heif-worker decode|exif LABEL PRIMARY PARENT_PID DATA_BYTES CPU_SECONDS OUTPUT_BYTES
//     fd 3  the photo, a regular file open for reading (checked by the backend)
//     fd 4  a pipe: the one Report, then the text it announces
//     fd 5  a memory file the worker writes its output into from offset 0:
//           the RGB rows (width * 3 bytes each, no padding) or the Exif block
//
// DATA_BYTES is the worker's RLIMIT_DATA, CPU_SECONDS its RLIMIT_CPU and
// OUTPUT_BYTES its RLIMIT_FSIZE; it sets them before it opens the photo.
#include <cstddef>
#include <cstdint>

namespace vorpix::heif_worker {

inline constexpr const char* kProgramName = "vorpix-heif-worker";

inline constexpr int kPhotoFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kOutputFd = 5;

inline constexpr const char* kDecodeMode = "decode";
inline constexpr const char* kExifMode = "exif";
inline constexpr int kArgCount = 8;  ///< with the program's own name

enum class Outcome : std::uint32_t {
  image = 1,          ///< width x height RGB pixels in the output file
  exif_block = 2,     ///< the Exif block, bytes long, in the output file
  no_exif = 3,        ///< the primary image has no Exif block
  failed = 4,         ///< libheif's refusal; the text says it
  out_of_memory = 5,  ///< an allocation failed at the memory limit
};

/// What the worker writes to the pipe, in this machine's byte order, with
/// text_bytes of UTF-8 after it.
struct Report {
  std::uint32_t magic = 0;
  std::uint32_t outcome = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;  ///< of the output file
  std::uint32_t text_bytes = 0;
  std::uint32_t reserved = 0;
};

inline constexpr std::uint32_t kReportMagic = 0x31574856;  // "VHW1"
/// The longest text a report carries; the backend reads no more.
inline constexpr std::size_t kMaxReportText = 16 * 1024;

/// Exit statuses besides 0 (a report was written).
inline constexpr int kExitUsage = 2;        ///< arguments or descriptors not as above
inline constexpr int kExitOutOfMemory = 3;  ///< an allocation failed at the memory limit
inline constexpr int kExitNoParent = 4;     ///< the backend was gone before the work began

}  // namespace vorpix::heif_worker
