#pragma once
// A small line-chart facility drawn on a Tk canvas: one figure with one axes, a line
// through (local date-time, value) points, a title, centred texts, a grid, and date
// labels along the time axis. The figure and axes hold what to draw; FigureCanvas
// draws them into its canvas widget on request (and again when the widget is resized).
//
// Defaults where a caller gives no style: text in THEME_TEXT, black tick marks, tick
// labels and frame lines, a blue line 1.5 points wide, a light grey grid. The margins
// around the plot area are measured in pixels from the texts that go into them (the
// title above, the value labels on the left, the date labels below), so that every
// text stays inside the canvas whatever its size.

#include "platform/tk.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::chart {

/// A plain local date and time (the machine's calendar, no zone).
using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;

/// The local date and time of a moment given in milliseconds since the Unix epoch.
/// Throws korvex::Error for a moment outside the years 1 to 9999 (UTC), which the
/// clock cannot represent.
[[nodiscard]] LocalTime local_from_epoch_ms(std::int64_t epoch_ms);

enum class Axis { X, Y };
enum class Spine { Top, Bottom, Left, Right };

struct TickStyle {
  std::string color = "#000000";        ///< tick marks
  std::string label_color = "#000000";  ///< tick labels
  double label_size_pt = 10.0;
};

struct GridStyle {
  bool on = false;
  std::string color = "#b0b0b0";
  double alpha = 1.0;  ///< 0 transparent .. 1 opaque, blended with the axes face colour
};

struct Title {
  std::string text;
  std::optional<std::string> color;  ///< none: the default text colour
};

struct TextItem {
  double x = 0.0;  ///< data coordinates
  double y = 0.0;
  std::string text;
  std::optional<std::string> color;
};

/// One series: x in local time, y values; points that are not finite break the line.
struct Line {
  std::vector<LocalTime> x;
  std::vector<double> y;
};

class Axes {
 public:
  void set_facecolor(std::string color) { _face = std::move(color); }
  void set_spine_color(Spine spine, std::string color) { _spines[static_cast<int>(spine)] = std::move(color); }
  /// Tick-mark colour, tick-label colour and tick-label size of one axis.
  void set_tick_style(Axis axis, std::string color, std::string label_color, double label_size_pt);
  /// Colour of the axis caption (the caption itself has no text).
  void set_label_color(Axis axis, std::string color) { _label_colors[static_cast<int>(axis)] = std::move(color); }
  void set_title(std::string text, std::optional<std::string> color = std::nullopt);
  /// Grid lines on in the default look, or off.
  void grid(bool on);
  /// Grid lines on in `color` at `alpha`. Throws korvex::Error when alpha is outside 0..1.
  void grid(std::string color, double alpha);
  /// Removes the lines, texts, title and grid; the time axis becomes a plain 0..1 axis
  /// again and its labels lose their rotation. Face, frame and tick styles stay.
  void clear();
  /// Adds a line through (x[i], y[i]). Throws korvex::Error when the sizes differ.
  void plot_dates(std::vector<LocalTime> x, std::vector<double> y);
  /// Writes `text` centred on the point (x, y) of the data coordinates.
  void text(double x, double y, std::string text, std::optional<std::string> color = std::nullopt);

  [[nodiscard]] const std::string& facecolor() const { return _face; }
  [[nodiscard]] const std::string& spine_color(Spine spine) const { return _spines[static_cast<int>(spine)]; }
  [[nodiscard]] const TickStyle& tick_style(Axis axis) const { return _ticks[static_cast<int>(axis)]; }
  [[nodiscard]] const std::string& label_color(Axis axis) const { return _label_colors[static_cast<int>(axis)]; }
  [[nodiscard]] const Title& title() const { return _title; }
  [[nodiscard]] const GridStyle& grid_style() const { return _grid; }
  [[nodiscard]] const std::vector<Line>& lines() const { return _lines; }
  [[nodiscard]] const std::vector<TextItem>& texts() const { return _texts; }
  /// Whether the x axis shows dates (a line has been plotted since the last clear).
  [[nodiscard]] bool x_is_date() const { return _x_is_date; }
  [[nodiscard]] double x_label_rotation() const { return _x_label_rotation; }
  [[nodiscard]] bool x_labels_right_aligned() const { return _x_labels_right; }

 private:
  friend class Figure;
  std::string _face = "#ffffff";
  std::array<std::string, 4> _spines{"#000000", "#000000", "#000000", "#000000"};
  std::array<TickStyle, 2> _ticks{};
  std::array<std::string, 2> _label_colors{"#000000", "#000000"};
  Title _title;
  GridStyle _grid;
  std::vector<Line> _lines;
  std::vector<TextItem> _texts;
  bool _x_is_date = false;
  double _x_label_rotation = 0.0;
  bool _x_labels_right = false;
};

class Figure {
 public:
  /// A figure of `width_in` by `height_in` inches at `dpi` dots per inch.
  /// Throws korvex::Error for a size or resolution that is not positive.
  Figure(double width_in, double height_in, double dpi, std::string facecolor);

  /// Adds the one axes of a one-row, one-column layout. Throws korvex::Error for any
  /// other layout or when the figure has its axes already.
  Axes& add_subplot(int nrows, int ncols, int index);
  /// The axes, or null before add_subplot.
  [[nodiscard]] Axes* axes() { return _axes ? &*_axes : nullptr; }
  [[nodiscard]] const Axes* axes() const { return _axes ? &*_axes : nullptr; }

  /// Lays out the date labels: where fewer than three of them fit side by side upright,
  /// the x labels are rotated by `rotation` degrees and aligned on their right end (when
  /// that fits more of them); the bottom margin grows to hold them either way.
  void autofmt_xdate(double rotation = 30.0);

  [[nodiscard]] int width_px() const;
  [[nodiscard]] int height_px() const;
  [[nodiscard]] double dpi() const { return _dpi; }
  [[nodiscard]] const std::string& facecolor() const { return _face; }

 private:
  double _width_in;
  double _height_in;
  double _dpi;
  std::string _face;
  std::optional<Axes> _axes;
};

/// The Tk canvas that shows a figure. Canvas items carry tags naming what they are:
/// "figure", "axes", "grid", "line", "spine", "xtick", "ytick", "xticklabel",
/// "yticklabel", "title", "text".
class FigureCanvas {
 public:
  /// Makes a canvas widget in `parent` (not placed), as large as the figure.
  /// `tk` and `figure` must outlive this object. Throws korvex::Error from Tk.
  FigureCanvas(Tk& tk, Figure& figure, std::string_view parent);
  ~FigureCanvas();
  FigureCanvas(const FigureCanvas&) = delete;
  FigureCanvas& operator=(const FigureCanvas&) = delete;

  /// The canvas widget's path, for the geometry managers and `configure`.
  [[nodiscard]] const std::string& widget() const { return _widget; }
  /// Draws the figure anew at the widget's present size. Throws korvex::Error when Tk
  /// refuses a colour or an item.
  void draw();
  /// Keeps the top `pixels` rows of the canvas free of the plot and its labels, for a
  /// widget laid over them; only the title goes there, just above the plot. Takes effect
  /// at the next drawing.
  void reserve_top(int pixels) { _reserved_top = std::max(0, pixels); }

 private:
  Tk& _tk;
  Figure& _figure;
  std::string _widget;
  std::string _resize_command;
  int _width;
  int _height;
  int _reserved_top = 0;
};

/// Whether charts can be drawn: a canvas widget can be made in this interpreter.
[[nodiscard]] bool canvas_available(Tk& tk);

}  // namespace korvex::chart
