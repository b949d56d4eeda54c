#include "desktop/app_config.h"

#include "base/product_version.h"

#ifndef VELMAR_DESKTOP_APP_ID
#define VELMAR_DESKTOP_APP_ID "app.velmar.desktop"
#endif
#ifndef VELMAR_DESKTOP_AUTHORS
#define VELMAR_DESKTOP_AUTHORS ""
#endif
#ifndef VELMAR_UPDATER_PUBKEY
#define VELMAR_UPDATER_PUBKEY ""
#endif
#ifndef VELMAR_RELEASE_BASE_URL
#define VELMAR_RELEASE_BASE_URL ""
#endif
#ifndef VELMAR_DESKTOP_RESOURCE_DIR
#define VELMAR_DESKTOP_RESOURCE_DIR "resources"
#endif
#ifndef VELMAR_DESKTOP_DEV_FALLBACK_PATH
#define VELMAR_DESKTOP_DEV_FALLBACK_PATH ""
#endif

namespace velmar::desktop {

namespace {

// The icon is drawn at compile time: a rounded indigo square with a white
// "V", anti-aliased by 4x4 supersampling.
constexpr bool InsideRoundedSquare(double x, double y) {
  constexpr double kMargin = 1.0, kRadius = 7.0, kMax = 32.0 - 1.0;
  double cx = x < kMargin + kRadius ? kMargin + kRadius : (x > kMax - kRadius ? kMax - kRadius : x);
  double cy = y < kMargin + kRadius ? kMargin + kRadius : (y > kMax - kRadius ? kMax - kRadius : y);
  if (x < kMargin || y < kMargin || x > kMax || y > kMax) return false;
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
}

constexpr double Abs(double v) { return v < 0 ? -v : v; }

// Distance test against the two strokes of the V: (9,8)-(16,24) and (23,8)-(16,24).
constexpr bool InsideV(double x, double y) {
  if (y < 8.0 || y > 24.5) return false;
  double t = (y - 8.0) / 16.0;  // 0 at the top, 1 at the point
  double left = 9.0 + 7.0 * t, right = 23.0 - 7.0 * t;
  constexpr double kHalfWidth = 1.9;
  return Abs(x - left) <= kHalfWidth || Abs(x - right) <= kHalfWidth;
}

constexpr std::array<uint8_t, kIconBytes> DrawIcon() {
  std::array<uint8_t, kIconBytes> px{};
  for (int py = 0; py < kIconSize; ++py) {
    for (int pxl = 0; pxl < kIconSize; ++pxl) {
      int square = 0, letter = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double x = pxl + (sx + 0.5) / 4.0, y = py + (sy + 0.5) / 4.0;
          if (InsideRoundedSquare(x, y)) {
            ++square;
            if (InsideV(x, y)) ++letter;
          }
        }
      }
      // Indigo (0x3b, 0x3f, 0xc4) blended towards white by the letter's cover.
      size_t i = static_cast<size_t>((py * kIconSize + pxl) * 4);
      auto mix = [&](int base) {
        return static_cast<uint8_t>(square == 0 ? 0 : base + (255 - base) * letter / square);
      };
      px[i] = mix(0x3b);
      px[i + 1] = mix(0x3f);
      px[i + 2] = mix(0xc4);
      px[i + 3] = static_cast<uint8_t>(square * 255 / 16);
    }
  }
  return px;
}

constexpr std::array<uint8_t, kIconBytes> kIcon = DrawIcon();

}  // namespace

// Made on first use: the version comes from another library's function.
const AppConfig& Config() {
  static const AppConfig config{
      .product_name = "벨마르",
      .version = base::ProductVersion(),
      .description = "벨마르 — AI 비즈니스 파트너 데스크탑 앱",
      .package_name = "velmar-desktop",
      .identifier = VELMAR_DESKTOP_APP_ID,
      .authors = VELMAR_DESKTOP_AUTHORS,
      .updater_pubkey = VELMAR_UPDATER_PUBKEY,
      .release_base_url = VELMAR_RELEASE_BASE_URL,
      .resource_dir_name = VELMAR_DESKTOP_RESOURCE_DIR,
      .dev_daemon_path = VELMAR_DESKTOP_DEV_FALLBACK_PATH,
      .icon_rgba = kIcon,
  };
  return config;
}

}  // namespace velmar::desktop
