#include "app/chart.hpp"

#include "app/theme.hpp"
#include "platform/error.hpp"
#include "platform/iso_time.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <numbers>
#include <span>

namespace korvex::chart {
namespace {

constexpr double kDataMargin = 0.05;  // of the data span, on each side
constexpr const char* kFontFamily = "DejaVu Sans";
constexpr const char* kDefaultText = THEME_TEXT;
constexpr const char* kDefaultLine = "#1f77b4";
constexpr double kLineWidthPt = 1.5;
constexpr double kGridWidthPt = 0.8;
constexpr double kSpineWidthPt = 0.8;
constexpr double kTickLengthPt = 3.5;
constexpr double kTickPadPt = 2.0;
constexpr double kEdgePadPt = 2.0;     // free border inside the canvas
constexpr double kTitleSizePt = 12.0;
constexpr double kTitlePadPt = 3.0;    // between the title and the plot area
constexpr double kPreferredTickSpacingPx = 40.0;
constexpr double kTextSizePt = 10.0;

double seconds_of(LocalTime t) { return static_cast<double>(t.time_since_epoch().count()) / 1000.0; }

struct Range {
  double lo;
  double hi;
};

Range padded(double lo, double hi) {
  if (!(hi > lo)) {
    const double d = lo == 0.0 ? 1.0 : std::abs(lo) * kDataMargin;
    return {lo - d, hi + d};
  }
  const double m = (hi - lo) * kDataMargin;
  return {lo - m, hi + m};
}

struct Tick {
  double value;
  std::string label;
};

// A round-number step: a multiple times a power of ten.
struct Step {
  double multiple;
  int exponent;

  [[nodiscard]] double value() const { return multiple * std::pow(10.0, exponent); }
};

// The rounder multiples, and the finer set that short axes fall back on to show three
// labels.
constexpr double kMultiples[] = {1.0, 2.0, 2.5, 5.0};
constexpr double kFineMultiples[] = {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0};

// The ticks at the multiples of `step` inside `r`, labelled with as many decimals as
// the step needs.
std::vector<Tick> ticks_at(Range r, Step step) {
  const double s = step.value();
  const int decimals = std::max(0, -step.exponent + (step.multiple != std::floor(step.multiple) ? 1 : 0));
  std::vector<Tick> ticks;
  for (double k = std::ceil(r.lo / s - 1e-9);; k += 1.0) {
    double v = k * s;
    if (v > r.hi + s * 1e-9) break;
    if (std::abs(v) < s * 1e-9) v = 0.0;
    ticks.push_back({v, fixed_text(v, decimals)});
    if (ticks.size() > 64) break;
  }
  return ticks;
}

std::size_t tick_count(Range r, double step) {
  const double n = std::floor(r.hi / step + 1e-9) - std::ceil(r.lo / step - 1e-9) + 1.0;
  return n > 0.0 ? static_cast<std::size_t>(n) : 0;
}

// Round-number ticks inside `r`, at most about `max_bins` intervals apart.
std::vector<Tick> nice_ticks(Range r, int max_bins) {
  const double raw = (r.hi - r.lo) / std::max(1, max_bins);
  if (!(raw > 0.0) || !std::isfinite(raw)) return {};
  const int exponent = static_cast<int>(std::floor(std::log10(raw)));
  for (double m : kMultiples) {
    if (m * std::pow(10.0, exponent) >= raw * (1.0 - 1e-9)) return ticks_at(r, Step{m, exponent});
  }
  return ticks_at(r, Step{1.0, exponent + 1});
}

// Round-number ticks inside `r` for an axis `length` pixels long whose labels need
// `min_px` between ticks: about `preferred_px` apart where that still gives three
// ticks; otherwise the fewest ticks from three up that keep `min_px` (on the finer
// steps), and where not even three fit, as many as do.
std::vector<Tick> nice_ticks_fitting(Range r, double length, double min_px, double preferred_px) {
  const double span = r.hi - r.lo;
  if (!(span > 0.0) || !std::isfinite(span) || !(length > 0.0)) return {};
  const int top = static_cast<int>(std::floor(std::log10(span)));
  const auto steps_of = [top](std::span<const double> multiples) {
    std::vector<Step> steps;  // from small to large
    for (int e = top - 3; e <= top + 1; ++e) {
      for (double m : multiples) steps.push_back(Step{m, e});
    }
    return steps;
  };
  const auto spacing = [&](const Step& s) { return length * s.value() / span; };
  for (const Step& s : steps_of(kMultiples)) {
    if (spacing(s) < preferred_px) continue;
    if (tick_count(r, s.value()) >= 3) return ticks_at(r, s);
    break;
  }
  const std::vector<Step> steps = steps_of(kFineMultiples);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (spacing(*it) >= min_px && tick_count(r, it->value()) >= 3) return ticks_at(r, *it);
  }
  for (const Step& s : steps) {
    if (spacing(s) >= min_px) return ticks_at(r, s);
  }
  return ticks_at(r, steps.back());
}

std::string format_local(double seconds, const char* format) {
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  gmtime_r(&t, &parts);  // the seconds already count local time
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

// Date ticks at whole minutes, hours or days of the local calendar.
std::vector<Tick> date_ticks(Range r, int max_ticks) {
  static constexpr double kIntervals[] = {60,    120,   300,   600,   900,    1800,   3600,    7200,
                                          10800, 14400, 21600, 43200, 86400, 172800, 604800, 1209600};
  double interval = 0.0;
  for (double iv : kIntervals) {
    const double count = std::floor(r.hi / iv) - std::ceil(r.lo / iv) + 1.0;
    if (count <= max_ticks) {
      interval = iv;
      break;
    }
  }
  if (interval == 0.0) interval = 86400.0 * std::ceil((r.hi - r.lo) / 86400.0 / std::max(1, max_ticks));
  // Times of day, short enough to stand side by side; a tick at midnight names the day.
  std::vector<Tick> ticks;
  for (double k = std::ceil(r.lo / interval); k * interval <= r.hi; k += 1.0) {
    const double t = k * interval;
    const bool midnight = std::fmod(t, 86400.0) == 0.0;
    const char* format = midnight ? "%m-%d" : "%H:%M";
    ticks.push_back({t, format_local(t, format)});
    if (ticks.size() > 64) break;
  }
  return ticks;
}

std::string num(double v) { return fixed_text(v, 1); }

std::string font_of(double size_pt, double dpi, bool bold = false) {
  const long pixels = std::max(1L, std::lround(size_pt * dpi / 72.0));
  std::vector<std::string> parts{kFontFamily, "-" + std::to_string(pixels)};
  if (bold) parts.emplace_back("bold");
  return Tk::make_list(parts);
}

std::string width_of(double pt, double dpi) { return std::to_string(std::max(1L, std::lround(pt * dpi / 72.0))); }

struct Fonts {
  std::string x;
  std::string y;
  std::string title;
};

// Where the plot area goes in the canvas, and the ticks that fit along its sides.
struct PlotLayout {
  double left, right, top, bottom;
  bool rotated;  // the date labels are turned
  std::vector<Tick> xticks;
  std::vector<Tick> yticks;
};

// Every margin is measured in pixels from the texts that go into it: the title above,
// the value labels on the left, the date labels below, each with a small free border,
// so that all of them stay inside the canvas at any size. `reserved_top` pixels at the
// top are kept free of everything but the title. `rotation` turns the date labels (in
// degrees; 0 upright).
PlotLayout lay_out(Tk& tk, const Axes& ax, const Fonts& fonts, Range xr, Range yr, double W, double H, double dpi,
                   double reserved_top, double rotation) {
  const auto px = [dpi](double pt) { return pt * dpi / 72.0; };
  const auto measure = [&](const std::string& font, const std::string& text) {
    return std::stod(tk.call({"font", "measure", font, text}));
  };
  const auto linespace = [&](const std::string& font) {
    return std::stod(tk.call({"font", "metrics", font, "-linespace"}));
  };
  const double edge = px(kEdgePadPt);
  const double tick_len = px(kTickLengthPt);
  const double tick_pad = px(kTickPadPt);
  const double x_line = linespace(fonts.x);
  const double y_line = linespace(fonts.y);
  // Value labels closer than the font's ascent would touch.
  const double y_spacing = std::stod(tk.call({"font", "metrics", fonts.y, "-ascent"}));
  const double theta = rotation * std::numbers::pi / 180.0;
  const bool rotated = rotation != 0.0;

  // Room a date label `w` pixels wide takes on each side of its tick: a turned label
  // hangs down and to the left of the tick it ends at; an upright one is centred under it.
  struct Extent {
    double left, right, down;
  };
  const auto extent_of = [&](double w) {
    if (!rotated) return Extent{w / 2.0, w / 2.0, x_line};
    const double c = std::abs(std::cos(theta));
    const double s = std::abs(std::sin(theta));
    return Extent{w * c, x_line * s, w * s + x_line * c};
  };
  // Least distance between neighbouring date labels that keeps their letters apart.
  const double x_ascent = std::stod(tk.call({"font", "metrics", fonts.x, "-ascent"}));
  const auto x_spacing_for = [&](double widest) {
    if (!rotated) return widest + 2.0 * tick_pad;
    return x_ascent / std::max(0.2, std::abs(std::sin(theta))) + tick_pad;
  };

  PlotLayout l{};
  l.rotated = rotated;
  const double title_room = ax.title().text.empty() ? 0.0 : linespace(fonts.title) + px(kTitlePadPt);
  l.top = std::max(edge + std::max(y_line / 2.0, title_room), reserved_top + y_line / 2.0);
  l.bottom = H - edge - tick_len - tick_pad - x_line;
  double x_widest = measure(fonts.x, ax.x_is_date() ? "00:00" : "0.0");
  // Two rounds: the value labels' width and the date labels' overhang set the time axis'
  // length, whose labels set the bottom margin, which sets how many value labels fit.
  for (int round = 0; round < 2; ++round) {
    l.yticks = nice_ticks_fitting(yr, std::max(1.0, l.bottom - l.top), y_spacing, kPreferredTickSpacingPx);
    double y_widest = 0.0;
    for (const auto& t : l.yticks) y_widest = std::max(y_widest, measure(fonts.y, t.label));
    const Extent overhang = extent_of(x_widest);
    l.right = std::max(edge + 20.0, W - edge - overhang.right);
    l.left = std::min(edge + std::max(y_widest + tick_pad + tick_len, overhang.left), l.right - 20.0);
    const double length = std::max(1.0, l.right - l.left);
    const double spacing = std::max(kPreferredTickSpacingPx, x_spacing_for(x_widest));
    const int max_x = std::clamp(static_cast<int>(length / spacing), 1, 8);
    l.xticks = ax.x_is_date() ? date_ticks(xr, max_x) : nice_ticks(xr, max_x);
    double down = 0.0;
    if (!l.xticks.empty()) x_widest = 0.0;
    for (const auto& t : l.xticks) {
      const double w = measure(fonts.x, t.label);
      x_widest = std::max(x_widest, w);
      down = std::max(down, extent_of(w).down);
    }
    l.bottom = std::max(l.top + 1.0, H - edge - down - tick_pad - tick_len);
  }
  // Where the canvas is too small for all of them, labels that would leave it are left out.
  std::erase_if(l.xticks, [&](const Tick& t) {
    const Extent e = extent_of(measure(fonts.x, t.label));
    const double x = l.left + (t.value - xr.lo) / (xr.hi - xr.lo) * (l.right - l.left);
    return x - e.left < 0.0 || x + e.right > W || l.bottom + tick_len + tick_pad + e.down > H;
  });
  std::erase_if(l.yticks, [&](const Tick& t) {
    const double y = l.bottom - (t.value - yr.lo) / (yr.hi - yr.lo) * (l.bottom - l.top);
    return y - y_line / 2.0 < reserved_top || y + y_line / 2.0 > H;
  });
  return l;
}

}  // namespace

LocalTime local_from_epoch_ms(std::int64_t epoch_ms) {
  if (!from_epoch_ms(epoch_ms)) throw Error("no local time for " + std::to_string(epoch_ms) + " ms");
  std::int64_t seconds = epoch_ms / 1000;
  if (epoch_ms % 1000 < 0) --seconds;  // rounded down, so that the milliseconds are never negative
  const std::int64_t millis = epoch_ms - seconds * 1000;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr) throw Error("no local time for " + std::to_string(epoch_ms));
  using namespace std::chrono;
  const auto day = local_days{year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                              static_cast<unsigned>(parts.tm_mday)};
  return LocalTime{duration_cast<milliseconds>(day.time_since_epoch()) + hours{parts.tm_hour} +
                   minutes{parts.tm_min} + std::chrono::seconds{parts.tm_sec} + milliseconds{millis}};
}

// ---------------------------------------------------------------------------
// Axes and figure

void Axes::set_tick_style(Axis axis, std::string color, std::string label_color, double label_size_pt) {
  if (!(label_size_pt > 0.0)) throw Error("tick label size must be positive");
  _ticks[static_cast<int>(axis)] = TickStyle{std::move(color), std::move(label_color), label_size_pt};
}

void Axes::set_title(std::string text, std::optional<std::string> color) {
  _title = Title{std::move(text), std::move(color)};
}

void Axes::grid(bool on) { _grid = GridStyle{on, GridStyle{}.color, 1.0}; }

void Axes::grid(std::string color, double alpha) {
  if (!(alpha >= 0.0 && alpha <= 1.0)) throw Error("grid opacity must be from 0 to 1");
  _grid = GridStyle{true, std::move(color), alpha};
}

void Axes::clear() {
  _title = Title{};
  _grid = GridStyle{};
  _lines.clear();
  _texts.clear();
  _x_is_date = false;
  _x_label_rotation = 0.0;
  _x_labels_right = false;
}

void Axes::plot_dates(std::vector<LocalTime> x, std::vector<double> y) {
  if (x.size() != y.size()) {
    throw Error("x and y must have the same length (" + std::to_string(x.size()) + " and " +
                std::to_string(y.size()) + ")");
  }
  _lines.push_back(Line{std::move(x), std::move(y)});
  _x_is_date = true;
}

void Axes::text(double x, double y, std::string text, std::optional<std::string> color) {
  _texts.push_back(TextItem{x, y, std::move(text), std::move(color)});
}

Figure::Figure(double width_in, double height_in, double dpi, std::string facecolor)
    : _width_in(width_in), _height_in(height_in), _dpi(dpi), _face(std::move(facecolor)) {
  if (!(width_in > 0.0) || !(height_in > 0.0) || !(dpi > 0.0)) {
    throw Error("figure size and resolution must be positive");
  }
}

Axes& Figure::add_subplot(int nrows, int ncols, int index) {
  if (nrows != 1 || ncols != 1 || index != 1) throw Error("only a one-row, one-column layout is supported");
  if (_axes) throw Error("the figure has its axes already");
  _axes.emplace();
  return *_axes;
}

void Figure::autofmt_xdate(double rotation) {
  if (_axes) {
    _axes->_x_label_rotation = rotation;
    _axes->_x_labels_right = true;
  }
}

int Figure::width_px() const { return static_cast<int>(std::lround(_width_in * _dpi)); }
int Figure::height_px() const { return static_cast<int>(std::lround(_height_in * _dpi)); }

// ---------------------------------------------------------------------------
// Drawing

FigureCanvas::FigureCanvas(Tk& tk, Figure& figure, std::string_view parent)
    : _tk(tk), _figure(figure), _width(figure.width_px()), _height(figure.height_px()) {
  static std::atomic<int> counter{0};
  const std::string n = std::to_string(++counter);
  _widget = Tk::child_path(parent, "chart" + n);
  _tk.call({"canvas", _widget, "-width", std::to_string(_width), "-height", std::to_string(_height),
            "-borderwidth", "0", "-highlightthickness", "0"});
  // Like any plotting widget, the figure follows the widget's size.
  _resize_command = "::korvex::chart_resize" + n;
  _tk.create_command(_resize_command, [this](const std::vector<std::string>& args) {
    const int w = std::stoi(args.at(0));
    const int h = std::stoi(args.at(1));
    if (w > 1 && h > 1) {
      _width = w;
      _height = h;
      draw();
    }
    return std::string();
  });
  _tk.call({"bind", _widget, "<Configure>", Tk::make_list({_resize_command, "%w", "%h"})});
}

FigureCanvas::~FigureCanvas() {
  try {
    if (_tk.main_window_exists() && _tk.call({"winfo", "exists", _widget}) == "1") {
      _tk.call({"bind", _widget, "<Configure>", ""});
    }
    _tk.delete_command(_resize_command);
  } catch (...) {
    // The window is going away; nothing is left to tidy.
  }
}

void FigureCanvas::draw() {
  const double dpi = _figure.dpi();
  const auto px = [dpi](double pt) { return pt * dpi / 72.0; };
  const double W = _width;
  const double H = _height;
  std::vector<std::string> cmd;
  const auto item = [&](std::initializer_list<std::string> words) {
    cmd.assign(words);
    _tk.call(cmd);
  };

  _tk.call({_widget, "delete", "all"});
  item({_widget, "create", "rectangle", "0", "0", num(W), num(H), "-fill", _figure.facecolor(), "-outline", "",
        "-tags", "figure"});
  const Axes* ax = _figure.axes();
  if (ax == nullptr) return;

  // Data limits from the finite points of every line; 0..1 when there is none.
  double xlo = std::numeric_limits<double>::infinity(), xhi = -xlo, ylo = xlo, yhi = -xlo;
  for (const auto& line : ax->lines()) {
    for (std::size_t i = 0; i < line.x.size(); ++i) {
      const double x = seconds_of(line.x[i]);
      const double y = line.y[i];
      if (!std::isfinite(y)) continue;
      xlo = std::min(xlo, x);
      xhi = std::max(xhi, x);
      ylo = std::min(ylo, y);
      yhi = std::max(yhi, y);
    }
  }
  const bool has_data = xlo <= xhi;
  const Range xr = has_data ? padded(xlo, xhi) : Range{0.0, 1.0};
  const Range yr = has_data ? padded(ylo, yhi) : Range{0.0, 1.0};

  const TickStyle& xs = ax->tick_style(Axis::X);
  const TickStyle& ys = ax->tick_style(Axis::Y);
  const Fonts fonts{font_of(xs.label_size_pt, dpi), font_of(ys.label_size_pt, dpi), font_of(kTitleSizePt, dpi)};
  // Date labels stand upright where three of them fit side by side, and otherwise turn
  // as the axes ask when more of them fit that way.
  PlotLayout layout = lay_out(_tk, *ax, fonts, xr, yr, W, H, dpi, _reserved_top, 0.0);
  if (ax->x_label_rotation() != 0.0 && layout.xticks.size() < 3) {
    PlotLayout turned = lay_out(_tk, *ax, fonts, xr, yr, W, H, dpi, _reserved_top, ax->x_label_rotation());
    if (turned.xticks.size() > layout.xticks.size()) layout = std::move(turned);
  }
  // Plain names rather than a structured binding: lambdas below capture them, which
  // clang before 16 does not allow for bindings.
  const double left = layout.left;
  const double right = layout.right;
  const double top = layout.top;
  const double bottom = layout.bottom;
  const bool rotated = layout.rotated;
  const std::vector<Tick>& xticks = layout.xticks;
  const std::vector<Tick>& yticks = layout.yticks;
  const std::string& xfont = fonts.x;
  const std::string& yfont = fonts.y;
  const double tick_len = px(kTickLengthPt);
  const double tick_pad = px(kTickPadPt);

  const auto X = [&](double x) { return left + (x - xr.lo) / (xr.hi - xr.lo) * (right - left); };
  const auto Y = [&](double y) { return bottom - (y - yr.lo) / (yr.hi - yr.lo) * (bottom - top); };

  item({_widget, "create", "rectangle", num(left), num(top), num(right), num(bottom), "-fill", ax->facecolor(),
        "-outline", "", "-tags", "axes"});

  if (ax->grid_style().on) {
    const GridStyle& g = ax->grid_style();
    const auto fg = _tk.call_list({"winfo", "rgb", ".", g.color});
    const auto bg = _tk.call_list({"winfo", "rgb", ".", ax->facecolor()});
    char color[8];
    long c[3];
    for (int i = 0; i < 3; ++i) {
      const double mixed = g.alpha * std::stod(fg.at(i)) + (1.0 - g.alpha) * std::stod(bg.at(i));
      c[i] = std::clamp(std::lround(mixed / 257.0), 0L, 255L);
    }
    std::snprintf(color, sizeof color, "#%02lx%02lx%02lx", c[0], c[1], c[2]);
    const std::string width = width_of(kGridWidthPt, dpi);
    for (const auto& t : xticks) {
      item({_widget, "create", "line", num(X(t.value)), num(top), num(X(t.value)), num(bottom), "-fill", color,
            "-width", width, "-tags", "grid"});
    }
    for (const auto& t : yticks) {
      item({_widget, "create", "line", num(left), num(Y(t.value)), num(right), num(Y(t.value)), "-fill", color,
            "-width", width, "-tags", "grid"});
    }
  }

  const std::string line_width = width_of(kLineWidthPt, dpi);
  for (const auto& line : ax->lines()) {
    std::vector<std::string> segment;
    const auto flush = [&] {
      if (segment.size() >= 4) {
        cmd = {_widget, "create", "line"};
        cmd.insert(cmd.end(), segment.begin(), segment.end());
        cmd.insert(cmd.end(), {"-fill", kDefaultLine, "-width", line_width, "-tags", "line"});
        _tk.call(cmd);
      }
      segment.clear();
    };
    for (std::size_t i = 0; i < line.x.size(); ++i) {
      if (!std::isfinite(line.y[i])) {
        flush();
        continue;
      }
      segment.push_back(num(X(seconds_of(line.x[i]))));
      segment.push_back(num(Y(line.y[i])));
    }
    flush();
  }

  const std::string spine_width = width_of(kSpineWidthPt, dpi);
  const struct {
    Spine spine;
    double x1, y1, x2, y2;
  } spines[] = {{Spine::Top, left, top, right, top},
                {Spine::Bottom, left, bottom, right, bottom},
                {Spine::Left, left, top, left, bottom},
                {Spine::Right, right, top, right, bottom}};
  for (const auto& s : spines) {
    item({_widget, "create", "line", num(s.x1), num(s.y1), num(s.x2), num(s.y2), "-fill", ax->spine_color(s.spine),
          "-width", spine_width, "-tags", "spine"});
  }

  const std::string text_font = font_of(kTextSizePt, dpi);
  for (const auto& t : ax->texts()) {
    item({_widget, "create", "text", num(X(t.x)), num(Y(t.y)), "-text", t.text, "-fill",
          t.color.value_or(kDefaultText), "-font", text_font, "-anchor", "center", "-justify", "center", "-tags",
          "text"});
  }

  const std::string tick_width = width_of(kSpineWidthPt, dpi);
  const std::string x_anchor = rotated ? "ne" : "n";
  const std::string x_angle = num(rotated ? ax->x_label_rotation() : 0.0);
  for (const auto& t : xticks) {
    const double x = X(t.value);
    item({_widget, "create", "line", num(x), num(bottom), num(x), num(bottom + tick_len), "-fill", xs.color,
          "-width", tick_width, "-tags", "xtick"});
    item({_widget, "create", "text", num(x), num(bottom + tick_len + tick_pad), "-text", t.label, "-fill",
          xs.label_color, "-font", xfont, "-anchor", x_anchor, "-angle", x_angle, "-tags", "xticklabel"});
  }
  for (const auto& t : yticks) {
    const double y = Y(t.value);
    item({_widget, "create", "line", num(left - tick_len), num(y), num(left), num(y), "-fill", ys.color, "-width",
          tick_width, "-tags", "ytick"});
    item({_widget, "create", "text", num(left - tick_len - tick_pad), num(y), "-text", t.label, "-fill",
          ys.label_color, "-font", yfont, "-anchor", "e", "-tags", "yticklabel"});
  }

  if (!ax->title().text.empty()) {
    // Centred over the plot area just above it, moved in where it would leave the canvas.
    const double edge = px(kEdgePadPt);
    const double half = std::stod(_tk.call({"font", "measure", fonts.title, ax->title().text})) / 2.0;
    const double x = std::max(edge + half, std::min((left + right) / 2.0, W - edge - half));
    item({_widget, "create", "text", num(x), num(top - px(kTitlePadPt)), "-text", ax->title().text, "-fill",
          ax->title().color.value_or(kDefaultText), "-font", fonts.title, "-anchor", "s", "-tags", "title"});
  }
}

bool canvas_available(Tk& tk) {
  try {
    const std::string probe = ".korvex_canvas_probe";
    tk.call({"canvas", probe, "-width", "1", "-height", "1"});
    tk.call({probe, "create", "text", "0", "0", "-text", "x", "-angle", "30"});
    tk.call({"destroy", probe});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvex::chart
