/*
 * Chooses and creates the capture source. An RD_CAPTURE value of exactly "synthetic" yields the
 * moving test pattern; anything else asks for the screen kind, which fails here with an error.
 */
#include <cstdlib>

#include "capture/capture_source.hpp"
#include "capture/synthetic/synthetic_source.hpp"

namespace tavix::capture {

CaptureKind capture_kind_from_env(std::optional<std::string_view> rd_capture) {
  // Bytes that are not valid text can never equal the word, so no separate check.
  if (rd_capture && *rd_capture == "synthetic") return CaptureKind::synthetic;
  return CaptureKind::screen;
}

Result<std::unique_ptr<CaptureSource>> make_capture_source(CaptureKind kind) {
  if (kind == CaptureKind::synthetic) return std::make_unique<SyntheticSource>();
  return fail("no hay fuente de captura de pantalla en esta plataforma todavía");
}

Result<std::unique_ptr<CaptureSource>> make_capture_source() {
  // An unset variable becomes nullopt, which selects the screen kind.
  const char* value = std::getenv("RD_CAPTURE");
  return make_capture_source(capture_kind_from_env(value ? std::optional<std::string_view>(value)
                                                         : std::nullopt));
}

}  // namespace tavix::capture
