#pragma once

// The device-frame painter: draws one device of a DeviceProfile, centred in a rectangle, with
// the live picture scaled to cover its screen. Stateless free functions for the GUI thread;
// none of them blocks.
//
// All geometry is in the painter's logical (device-independent) coordinates and the picture is
// drawn through the painter's transform with smooth filtering, so on a HiDPI screen edges and
// picture use the screen's real pixels. Nothing is cached between paints and no picture is
// copied: turning and scaling are done by the transform.
//
// A device lying on its side is drawn as the upright device turned the same way as its
// picture, so the audience sees the phone the presenter holds: the island lies at the end
// where the picture's top edge is, each button on the edge its side turned to. With rotation
// 90 (code 2) the phone's top is on the right; with 270 (code 1) and with a picture that
// arrives already landscape (rotation 0), on the left.
//
// The inner steps live in `detail` under their own names: _rounded, _draw_cover, _paint_body,
// _paint_screen_rim, _paint_island, _paint_buttons.

#include <QImage>
#include <QPainterPath>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <string_view>

#include "orvella/ui/profiles.h"

class QPainter;

namespace orvella::ui {

// Draws the device centred in `target`: buttons, body, screen with `frame` (a null image
// draws a black screen), screen rim, island or notch. `landscape` lays the device on its side;
// `show_frame` false draws the screen only, in the same place, with corners of at most 8;
// `rotation` (0, 90, 180, 270) turns the picture clockwise about the screen's centre. Leaves
// the painter's state as it found it.
// `turned` is how far the picture's pixels are already turned (0, 90, 180, 270 degrees
// clockwise, by the decoder): the painter turns it by the rest, rotation - turned, and the body
// still lies the way `rotation` says.
void paint_device(QPainter& painter, const QRectF& target, const DeviceProfile& profile,
                  const QImage& frame, bool landscape, bool show_frame = true, int rotation = 0,
                  int turned = 0);

// Where paint_device puts the device in a target, in the painter's coordinates.
struct DeviceLayout {
  QRectF body;
  QRectF screen;
  double bezel = 0;          // scaled
  double scale = 0;          // drawn pixels per profile unit
  double body_corner = 0;    // radius
  double screen_corner = 0;  // radius of the rim
  double clip_corner = 0;    // radius of the screen's clip: screen_corner, or at most 8 bare
};
DeviceLayout device_layout(const QRectF& target, const DeviceProfile& profile, bool landscape,
                           bool show_frame = true);

// The whole pixels of the screen where, with a picture, nothing shows but the picture and what
// paint_device draws over it (the island): inside the rounded corners and clear of the rim and
// of the picture's soft edges. Empty without the room for one. Painting the picture and the
// island alone there gives the same pixels as a whole paint_device.
QRegion picture_interior(const DeviceLayout& layout);

// The screen with its rim, in whole pixels: all a new picture changes.
QRect screen_bounds(const DeviceLayout& layout);

// Draws only what lies over the screen's interior: `frame` turned by rotation - turned and
// scaled to cover the screen, then the island when `show_frame`. For a repaint confined to
// picture_interior(), where the body and rim beneath are hidden.
void paint_picture_interior(QPainter& painter, const DeviceLayout& layout,
                            const DeviceProfile& profile, const QImage& frame, bool landscape,
                            bool show_frame, int rotation, int turned);

struct DisplayRotation {
  bool landscape;  // draw the device on its side
  int rotation;    // degrees clockwise the picture is turned: 0, 90, 180 or 270
  bool operator==(const DisplayRotation&) const = default;
};

// How a picture of img_w x img_h pixels with the phone's orientation code (0 upright,
// 1 landscape left, 2 landscape right, 3 upside down) is shown. A picture that is already
// landscape is shown as it is, whatever the code.
DisplayRotation display_rotation(int img_w, int img_h, int orientation);

namespace detail {

// A rectangle with four equal corners of `radius`, in absolute units.
QPainterPath _rounded(const QRectF& rect, double radius);

// Draws `img` turned `rotation` degrees clockwise and scaled to cover `rect` entirely, centred
// on it; the overflow (cut by the caller's clip) is equal on both sides. An empty image draws
// nothing.
void _draw_cover(QPainter& painter, const QImage& img, const QRectF& rect, int rotation);

// The body: diagonal gradient and a light edge.
void _paint_body(QPainter& painter, const QRectF& body_rect, double corner,
                 std::string_view color_hex);

// A dark outline round the screen.
void _paint_screen_rim(QPainter& painter, const QRectF& screen_rect, double corner);

// The island or notch (nothing for a profile without either; no notch on a lying device).
// `rotation` says which way a lying device turned, as for paint_device.
void _paint_island(QPainter& painter, const DeviceProfile& profile, const QRectF& screen_rect,
                   bool landscape, int rotation = 0);

// The side buttons, a little outside the body edges; drawn before the body, which covers their
// inner part. `bezel` is the scaled bezel, `scale` drawn pixels per profile unit; `rotation`
// as for _paint_island.
void _paint_buttons(QPainter& painter, const DeviceProfile& profile, const QRectF& body_rect,
                    double bezel, double scale, bool landscape, int rotation = 0);

}  // namespace detail
}  // namespace orvella::ui
