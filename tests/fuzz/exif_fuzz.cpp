// The EXIF reader over whole files: JPEG APP1 blocks, TIFF-based RAW files,
// PNG eXIf chunks, WebP and HEIF containers, all from one byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/watermark/exif_info.h"
#include "json/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const vorpix::ExifInfo exif = vorpix::exif_info_from_bytes(file);

  // Each text is what a frame prints: already cleaned (no NUL, no white
  // space at either end).
  for (const std::string* text : {&exif.make, &exif.model, &exif.lens, &exif.focal_length,
                                  &exif.f_number, &exif.exposure, &exif.iso, &exif.datetime}) {
    if (vorpix::clean_exif_text(*text) != *text) std::abort();
  }

  // The same bytes read again give the same texts.
  if (vorpix::exif_info_from_bytes(file) != exif) std::abort();

  // What the export and the frame preview make of it.
  (void)vorpix::dump_json(vorpix::exif_info_json(exif));
  (void)vorpix::parameter_line(exif);
  return 0;
}
