#pragma once

// FrameView shows the device: it keeps the newest picture of a source, follows the phone's
// orientation, paints background and device, and draws the presenter pointer, a highlight under
// the mouse with a ripple at each click. The main window and the floating window both use it;
// in the floating window it also drags its top-level window and paints a see-through
// background. GUI thread only; nothing here blocks.

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <vector>

#include "orvella/ui/profiles.h"

namespace orvella::ui {

struct DeviceLayout;

class FrameView : public QWidget {
  Q_OBJECT

 public:
  struct Ripple {
    QPointF point;
    double progress;  // from 0.0 towards 1.0
  };

  explicit FrameView(const DeviceProfile& profile, QWidget* parent = nullptr);

  // Set directly by the windows, which then call update().
  bool show_frame = true;      // the device frame, or the screen only
  QColor bg_color{"#101012"};  // background unless transparent_bg
  QColor pointer_color{"#FFCC00"};
  bool transparent_bg = false;  // a fully transparent background (floating window)
  bool draggable = false;       // a mouse drag moves the top-level window

  const DeviceProfile& profile() const { return _profile; }
  int orientation() const { return _orientation; }
  int rotation() const { return _rotation; }
  bool landscape() const { return _landscape; }
  // The turn the device body is drawn with (the picture's, or the last one without a picture).
  int body_rotation() const { return _body_rotation; }
  // How far the current picture's pixels are already turned (by the decoder); the painter turns
  // it by the rest, rotation() - picture_turn(). 0 without a picture.
  int picture_turn() const { return _picture_turn; }
  bool pointer_enabled() const { return _pointer_enabled; }
  double pointer_radius() const { return _pointer_radius; }

  const std::optional<QImage>& frame() const { return _frame; }
  const std::vector<Ripple>& ripples() const { return _ripples; }
  bool ripples_running() const { return _ripple_timer.isActive(); }
  const std::optional<QPointF>& cursor_pos() const { return _cursor_pos; }

  void set_profile(const DeviceProfile& profile);
  void set_pointer_enabled(bool on);

 public slots:
  // Connected to a source's frame_ready, disconnected and orientation_changed. A picture that
  // carries its turn (capture::picture_turn_of) is shown with its own orientation code, so it
  // is never shown with another picture's turn. While the device keeps its layout, a new
  // picture repaints only the screen.
  void set_frame(const QImage& img);
  // Drops the picture; the device keeps lying or standing as it was until the next picture.
  void clear_frame();
  // The code for pictures that carry none; the current picture, if it carries its own, keeps
  // it.
  void set_orientation(int orientation);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // A double-click of the drag button whose first click did not move the window is left to the
  // window (the floating one leaves see-through mode on it); any other is a press.
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private slots:
  // One step of every ripple; runs every 16 ms while ripples run.
  void _advance_ripples();

 private:
  void _update_orientation();
  // Paints only what lies over the screen, for a repaint confined to it.
  void _paint_screen_only(QPainter& painter, const DeviceLayout& layout, const QRegion& region);
  Qt::MouseButton _drag_button() const;
  void _paint_pointer(QPainter& painter) const;

  DeviceProfile _profile;
  std::optional<QImage> _frame;
  int _picture_turn = 0;         // degrees the current picture's pixels are turned
  bool _frame_has_code = false;  // the current picture carries its own orientation code
  int _orientation = 0;
  int _rotation = 0;
  bool _landscape = false;
  // The turn the device body is drawn with: the picture's rotation, kept when the picture is
  // dropped so that an ended landscape stream leaves the phone lying the way it lay.
  int _body_rotation = 0;
  std::optional<QPoint> _drag_from;  // press point minus the window frame's top-left corner
  // The window's position at the last press of the drag button, the first click of a
  // double-click.
  std::optional<QPoint> _pressed_at;
  bool _pointer_enabled = false;
  double _pointer_radius = 26;
  std::optional<QPointF> _cursor_pos;
  std::vector<Ripple> _ripples;
  QTimer _ripple_timer;
};

}  // namespace orvella::ui
