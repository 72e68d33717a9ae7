// The command-line host's views of results: slice images for a person to look at, and error figures
// of a reconstruction against the volume it should reproduce.

#include "app/Commands.h"
#include "app/ExitCode.h"

#include "host/core/TemporaryFile.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Ostrelan::App
{
	namespace
	{
		/// One image in original units as floats: width × height × slices, first channel only.
		struct Grid
		{
			int w = 0, h = 0, d = 0;
			std::vector<float> v;
			/// Voxel size in mm along x, y, z.
			double sx = 1.0, sy = 1.0, sz = 1.0;
			float at(int x, int y, int z) const { return v[(size_t(z) * h + y) * w + x]; }
		};

		/// Reads one frame; `display` (when given) receives the grey window of the set's display options, if
		/// it carries a window of its own.
		bool readGrid(const std::string& file, std::optional<int> frame, Grid& grid, std::ostream& err,
					  std::optional<std::pair<double, double>>* display = nullptr, int* images = nullptr)
		{
			std::error_code ec;
			if (!std::filesystem::is_regular_file(file, ec))
			{
				err << "ostrelan: file \"" << file << "\" does not exist or is not a file\n";
				return false;
			}
			DataList list;
			OstrelanFile reader(file);
			if (!reader.load(list))
			{
				err << "ostrelan: cannot load \"" << file << "\": " << reader.errorMessage() << "\n";
				return false;
			}
			SharedImageSet* set = list.getImage();
			if (!set || set->empty())
			{
				err << "ostrelan: \"" << file << "\" holds no image\n";
				return false;
			}
			if (images)
				*images = set->size();
			const int index = frame ? *frame : set->size() / 2;
			if (index >= set->size())
			{
				err << "ostrelan: \"" << file << "\" has " << set->size() << " frames, no frame " << index << "\n";
				return false;
			}
			// Level 0 / window 1 is what a reconstruction writes before anyone windowed its volume (half the
			// grey range below any data): no window of the set's own.
			if (display)
				if (const DisplayOptions2d* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set);
					options && !(options->level() == 0.0 && options->window() == 1.0))
					*display = options->range();
			const MemImage* image = set->mem(index);
			if (!image)
			{
				err << "ostrelan: \"" << file << "\": frame " << index << " has no pixels in memory\n";
				return false;
			}
			grid.w = image->width();
			grid.h = image->height();
			grid.d = image->slices();
			const Eigen::Vector3d spacing = set->get(index)->spacing();
			grid.sx = spacing.x();
			grid.sy = spacing.y();
			grid.sz = spacing.z();
			grid.v.resize(size_t(grid.w) * grid.h * grid.d);
			const int channels = image->channels();
			for (size_t i = 0; i < grid.v.size(); ++i)
				grid.v[i] = float(image->storageToOriginal(image->valueDouble(i * size_t(channels))));
			return true;
		}

		/// The three central slices of a volume (axial, coronal, sagittal) or the one image of a frame.
		std::vector<Grid> centralSlices(const Grid& g)
		{
			if (g.d <= 1)
				return {g};
			Grid axial{g.w, g.h, 1, {}, g.sx, g.sy, 1.0}, coronal{g.w, g.d, 1, {}, g.sx, g.sz, 1.0},
				sagittal{g.h, g.d, 1, {}, g.sy, g.sz, 1.0};
			for (int y = 0; y < g.h; ++y)
				for (int x = 0; x < g.w; ++x)
					axial.v.push_back(g.at(x, y, g.d / 2));
			// Coronal and sagittal views show the top slice at the top of the image.
			for (int z = g.d - 1; z >= 0; --z)
				for (int x = 0; x < g.w; ++x)
					coronal.v.push_back(g.at(x, g.h / 2, z));
			for (int z = g.d - 1; z >= 0; --z)
				for (int y = 0; y < g.h; ++y)
					sagittal.v.push_back(g.at(g.w / 2, y, z));
			return {axial, coronal, sagittal};
		}
	}

	namespace
	{
		/// Qt's painter needs a GUI application for its fonts; on the command line it draws off screen.
		struct PainterSession
		{
			PainterSession()
			{
				if (QGuiApplication::instance())
					return;
				if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
					qputenv("QT_QPA_PLATFORM", "offscreen");
				// Only the fonts are used: the notice about a missing runtime folder means nothing here.
				qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
					if (type == QtDebugMsg || type == QtInfoMsg || message.startsWith("QStandardPaths:"))
						return;
					std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
				});
				static int argc = 1;
				static char name[] = "ostrelan";
				static char* argv[] = {name, nullptr};
				app = std::make_unique<QGuiApplication>(argc, argv);
			}
			std::unique_ptr<QGuiApplication> app;
		};

		/// Writes the image beside the target and renames it, so that a failed write leaves no file. The PNG
		/// is encoded in memory and written here, where every write is checked: the image writer reports
		/// success for a file it could not fill (a full disk).
		bool savePng(const QImage& image, const std::string& file, std::ostream& err)
		{
			QByteArray bytes;
			QBuffer buffer(&bytes);
			if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
			{
				err << "ostrelan: cannot encode the image for \"" << file << "\"\n";
				return false;
			}
			Filesystem::TemporaryFile temporary(file);
			if (!temporary.valid())
			{
				err << "ostrelan: cannot write \"" << file << "\": " << std::strerror(errno) << "\n";
				return false;
			}
			{
				std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
				out.write(bytes.constData(), std::streamsize(bytes.size()));
				out.close();
				if (!out)
				{
					err << "ostrelan: cannot write \"" << file << "\": writing failed (is the disk full?)\n";
					return false;
				}
			}
			if (!temporary.commit())
			{
				err << "ostrelan: cannot write \"" << file << "\"\n";
				return false;
			}
			return true;
		}

		const char* const kViewNames[] = {"axial", "coronal", "sagittal"};
		constexpr int kGap = 4;
		constexpr int kLabelHeight = 16;
	}

	int runSlices(const Command& command, std::ostream& out, std::ostream& err)
	{
		std::vector<std::vector<Grid>> rows;
		float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
		std::optional<std::pair<double, double>> display;
		for (const std::string& file : command.files)
		{
			Grid g;
			if (!readGrid(file, command.frame, g, err, rows.empty() ? &display : nullptr))
				return Exit::FailedStep;
			for (float v : g.v)
				if (std::isfinite(v))
				{
					lo = std::min(lo, v);
					hi = std::max(hi, v);
				}
			rows.push_back(centralSlices(g));
		}
		// One grey window for every image, so that two volumes side by side compare by eye: the window
		// asked for, else the first file's display options when it carries a window of its own, else the
		// range of all values.
		if (command.window)
		{
			lo = float(command.window->first);
			hi = float(command.window->second);
		}
		else if (display && display->second > display->first)
		{
			lo = float(display->first);
			hi = float(display->second);
		}
		if (!(hi > lo))
			hi = lo + 1.0f;
		const int zoom = command.scale;
		int width = 0, height = 0;
		for (const auto& row : rows)
		{
			int w = 0, h = 0;
			for (const Grid& s : row)
			{
				w += s.w * zoom + kGap;
				h = std::max(h, s.h * zoom);
			}
			width = std::max(width, w - kGap);
			height += kLabelHeight + h + kGap;
		}
		// Room for the file names, also above small panels.
		width = std::max(width, 160);
		height -= kGap;
		PainterSession session;
		QImage png(width, height, QImage::Format_RGB32);
		png.fill(Qt::black);
		QPainter painter(&png);
		QFont font = painter.font();
		font.setPixelSize(11);
		painter.setFont(font);
		painter.setPen(Qt::white);
		int y0 = 0;
		for (size_t r = 0; r < rows.size(); ++r)
		{
			const auto& row = rows[r];
			const std::string name = std::filesystem::path(command.files[r]).filename().string();
			int x0 = 0, rowHeight = 0;
			for (size_t k = 0; k < row.size(); ++k)
			{
				const Grid& s = row[k];
				QImage panel(s.w, s.h, QImage::Format_RGB32);
				for (int y = 0; y < s.h; ++y)
				{
					auto* line = reinterpret_cast<QRgb*>(panel.scanLine(y));
					for (int x = 0; x < s.w; ++x)
					{
						const float v = s.v[size_t(y) * s.w + x];
						const float t = std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f) : 0.0f;
						const int grey = int(std::lround(t * 255.0f));
						line[x] = qRgb(grey, grey, grey);
					}
				}
				// Nearest-neighbour zoom: every voxel becomes a zoom x zoom block.
				const QRect target(x0, y0 + kLabelHeight, s.w * zoom, s.h * zoom);
				painter.drawImage(target.topLeft(), zoom == 1 ? panel : panel.scaled(target.size()));
				// The view's name in the panel's corner, on a dark band so that it reads on any content.
				const QString view = row.size() == 1 ? (command.frame ? "frame " + QString::number(*command.frame)
																	  : QString("middle frame"))
													 : QString(kViewNames[k]);
				const int textWidth = std::min(target.width(), painter.fontMetrics().horizontalAdvance(view) + 4);
				painter.fillRect(QRect(target.left(), target.top(), textWidth, 13), QColor(0, 0, 0, 160));
				painter.drawText(QRect(target.left() + 2, target.top(), textWidth - 2, 13), Qt::AlignLeft | Qt::AlignVCenter,
								 view);
				x0 += s.w * zoom + kGap;
				rowHeight = std::max(rowHeight, s.h * zoom);
			}
			// The file name above the row.
			painter.drawText(QRect(2, y0, width - 2, kLabelHeight), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(name));
			y0 += kLabelHeight + rowHeight + kGap;
		}
		painter.end();
		if (!savePng(png, command.png, err))
			return Exit::FailedStep;
		out << "wrote " << command.png << " (" << width << " x " << height << ", grey window " << lo << " to " << hi
			<< ")\n";
		return Exit::Success;
	}

	namespace
	{
		QRgb differenceColour(float d, double range)
		{
			const double t = std::isfinite(d) ? std::clamp(double(d) / range, -1.0, 1.0) : 0.0;
			// Blue below zero, white at zero, red above: a symmetric map, so the sign reads at a glance.
			const int fade = int(std::lround(255.0 * (1.0 - std::abs(t))));
			return t < 0.0 ? qRgb(fade, fade, 255) : qRgb(255, fade, fade);
		}

		std::string rectText(const QRect& r)
		{
			return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
				   std::to_string(r.height());
		}

		/// Tick positions at 1, 2 or 5 times a power of ten, about five over the range.
		std::vector<double> ticks(double lo, double hi)
		{
			std::vector<double> t;
			if (!(hi > lo))
				return {lo};
			const double raw = (hi - lo) / 5.0;
			const double power = std::pow(10.0, std::floor(std::log10(raw)));
			double step = power;
			for (double m : {1.0, 2.0, 5.0, 10.0})
				if (m * power >= raw)
				{
					step = m * power;
					break;
				}
			for (double v = std::ceil(lo / step) * step; v <= hi + 1e-9 * step; v += step)
				t.push_back(std::abs(v) < 1e-12 * step ? 0.0 : v);
			return t;
		}

		QString numberText(double v)
		{
			std::ostringstream s;
			s << std::setprecision(3) << v;
			return QString::fromStdString(s.str());
		}

		/// The end of the difference colour scale: the 99th percentile of the absolute finite differences
		/// of the slices, so that a few large differences at edges do not wash out the rest (larger ones
		/// show in full colour); their largest when that is 0, and 0 when there is none.
		double differenceScale(const std::vector<Grid>& slices)
		{
			std::vector<float> magnitudes;
			for (const Grid& g : slices)
				for (float v : g.v)
					if (std::isfinite(v))
						magnitudes.push_back(std::abs(v));
			double range = 0.0;
			if (!magnitudes.empty())
			{
				const size_t at = std::min(magnitudes.size() - 1, size_t(0.99 * double(magnitudes.size())));
				std::nth_element(magnitudes.begin(), magnitudes.begin() + std::ptrdiff_t(at), magnitudes.end());
				range = magnitudes[at];
				if (range == 0.0)
					range = *std::max_element(magnitudes.begin(), magnitudes.end());
			}
			return range;
		}

		/// Where the parts of the difference picture go: the slice panels side by side at the top with the
		/// colour bar after them, the profile chart below.
		struct DifferenceLayout
		{
			static constexpr int kMargin = 8, kBarWidth = 16, kBarText = 70, kChartHeight = 240;
			int zoom = 1;
			int panelsHeight = 0;
			int width = 0, height = 0;
			int chartTop = 0;
		};

		DifferenceLayout differenceLayout(const Grid& ref, const std::vector<Grid>& slices)
		{
			DifferenceLayout l;
			l.zoom = std::max(1, 320 / std::max({ref.w, ref.h, ref.d}));
			int panelsWidth = 0;
			for (const Grid& g : slices)
			{
				panelsWidth += g.w * l.zoom + kGap;
				l.panelsHeight = std::max(l.panelsHeight, g.h * l.zoom);
			}
			l.width = std::max(480, l.kMargin + panelsWidth + l.kBarWidth + l.kBarText);
			l.chartTop = l.kMargin + kLabelHeight + l.panelsHeight + 2 * l.kMargin;
			l.height = l.chartTop + l.kChartHeight + l.kMargin;
			return l;
		}

		/// Draws each difference slice zoomed, framed and labelled; returns the panels' places as text and
		/// leaves `x` after the last panel.
		std::string drawDifferencePanels(QPainter& painter, const std::vector<Grid>& slices, const DifferenceLayout& l,
										 double shownRange, int& x)
		{
			std::string layout;
			const int margin = l.kMargin, zoom = l.zoom;
			const int y0 = margin + kLabelHeight;
			for (size_t k = 0; k < slices.size(); ++k)
			{
				const Grid& g = slices[k];
				QImage panel(g.w, g.h, QImage::Format_RGB32);
				for (int y = 0; y < g.h; ++y)
				{
					auto* line = reinterpret_cast<QRgb*>(panel.scanLine(y));
					for (int px = 0; px < g.w; ++px)
						line[px] = differenceColour(g.v[size_t(y) * g.w + px], shownRange);
				}
				const QRect target(x, y0, g.w * zoom, g.h * zoom);
				painter.drawImage(target.topLeft(), zoom == 1 ? panel : panel.scaled(target.size()));
				// A thin frame outside the panel, so that a white (zero) panel still shows its extent.
				painter.setPen(QColor(160, 160, 160));
				painter.drawRect(target.adjusted(-1, -1, 0, 0));
				painter.setPen(Qt::black);
				const char* view = slices.size() == 1 ? "image" : kViewNames[k];
				painter.drawText(QRect(x, margin, target.width(), kLabelHeight), Qt::AlignLeft | Qt::AlignVCenter,
								 QString("difference, ") + view);
				layout += std::string(layout.empty() ? "" : ", ") + view + " " + rectText(target);
				x += target.width() + kGap;
			}
			return layout;
		}

		/// The colour bar beside the panels: +range at the top, 0 in the middle, -range at the bottom.
		void drawColourBar(QPainter& painter, const DifferenceLayout& l, int x, double range, double shownRange)
		{
			const QRect bar(x + kGap, l.kMargin + kLabelHeight, l.kBarWidth, l.panelsHeight);
			for (int y = 0; y < bar.height(); ++y)
			{
				const double t = bar.height() > 1 ? 1.0 - 2.0 * y / (bar.height() - 1) : 0.0;
				painter.setPen(QColor(differenceColour(float(t * shownRange), shownRange)));
				painter.drawLine(bar.left(), bar.top() + y, bar.right(), bar.top() + y);
			}
			painter.setPen(Qt::black);
			painter.drawRect(bar.adjusted(0, 0, -1, -1));
			const int textX = bar.right() + 4;
			const int barText = l.kBarText;
			painter.drawText(QRect(textX, bar.top() - 6, barText, 12), Qt::AlignLeft | Qt::AlignVCenter, "+" + numberText(range));
			painter.drawText(QRect(textX, bar.center().y() - 6, barText, 12), Qt::AlignLeft | Qt::AlignVCenter, "0");
			painter.drawText(QRect(textX, bar.bottom() - 6, barText, 12), Qt::AlignLeft | Qt::AlignVCenter, "-" + numberText(range));
		}

		/// The line profile along x through the centre of the volume (of the image for a 2-D grid): the
		/// positions in mm from the centre, the reference's and the result's values, and the value range
		/// the chart shows (the finite values with a margin of 5 %).
		struct Profile
		{
			int cy = 0, cz = 0;
			std::vector<double> xs, reference, result;
			double lo = 0.0, hi = 0.0;
		};

		Profile centralProfile(const Grid& ref, const Grid& res)
		{
			Profile p;
			p.cy = ref.h / 2;
			p.cz = ref.d / 2;
			for (int x = 0; x < ref.w; ++x)
			{
				p.xs.push_back((x - (ref.w - 1) / 2.0) * ref.sx);
				p.reference.push_back(ref.at(x, p.cy, p.cz));
				p.result.push_back(res.at(x, p.cy, p.cz));
			}
			double vlo = std::numeric_limits<double>::max(), vhi = std::numeric_limits<double>::lowest();
			for (const auto* curve : {&p.reference, &p.result})
				for (double v : *curve)
					if (std::isfinite(v))
					{
						vlo = std::min(vlo, v);
						vhi = std::max(vhi, v);
					}
			if (!(vhi > vlo))
			{
				vlo -= 0.5;
				vhi += 0.5;
			}
			const double pad = 0.05 * (vhi - vlo);
			p.lo = vlo - pad;
			p.hi = vhi + pad;
			return p;
		}

		/// Draws the profile chart below the panels: grid, axes with their labels, both curves and the
		/// legend. Returns the plot area.
		QRect drawProfileChart(QPainter& painter, const Profile& p, double spacing, const DifferenceLayout& l)
		{
			const int margin = l.kMargin, chartTop = l.chartTop;
			const double vlo = p.lo, vhi = p.hi;
			const double xlo = p.xs.front() - 0.5 * spacing, xhi = p.xs.back() + 0.5 * spacing;
			const QRect plot(margin + 56, chartTop + 22, l.width - margin - 56 - margin - 8, l.kChartHeight - 22 - 36);
			auto px = [&](double x) { return plot.left() + (x - xlo) / (xhi - xlo) * plot.width(); };
			auto py = [&](double v) { return plot.bottom() - (v - vlo) / (vhi - vlo) * plot.height(); };

			painter.setPen(QColor(200, 200, 200));
			for (double t : ticks(xlo, xhi))
				painter.drawLine(QPointF(px(t), plot.top()), QPointF(px(t), plot.bottom()));
			for (double t : ticks(vlo, vhi))
				painter.drawLine(QPointF(plot.left(), py(t)), QPointF(plot.right(), py(t)));
			painter.setPen(Qt::black);
			painter.drawRect(plot);
			for (double t : ticks(xlo, xhi))
				painter.drawText(QRectF(px(t) - 30, plot.bottom() + 2, 60, 14), Qt::AlignHCenter | Qt::AlignTop, numberText(t));
			for (double t : ticks(vlo, vhi))
				painter.drawText(QRectF(plot.left() - 56, py(t) - 7, 52, 14), Qt::AlignRight | Qt::AlignVCenter, numberText(t));
			painter.drawText(QRect(plot.left(), plot.bottom() + 18, plot.width(), 14), Qt::AlignHCenter,
							 "x (mm from the volume centre), through y = " + QString::number(p.cy) + ", z = " + QString::number(p.cz));
			painter.save();
			painter.translate(margin + 6, plot.center().y());
			painter.rotate(-90);
			painter.drawText(QRect(-60, -6, 120, 14), Qt::AlignCenter, "value");
			painter.restore();

			// The result is drawn over the reference with the same pen: where they agree only the result
			// shows. Drawn without smoothing, so that equal curves cover the same pixels.
			const QColor referenceColour(0, 90, 200), resultColour(230, 110, 0);
			auto curve = [&](const std::vector<double>& v, const QColor& colour) {
				QPainterPath path;
				bool open = false;
				for (size_t i = 0; i < v.size(); ++i)
				{
					if (!std::isfinite(v[i]))
					{
						open = false;
						continue;
					}
					const QPointF point(px(p.xs[i]), py(v[i]));
					if (open)
						path.lineTo(point);
					else
						path.moveTo(point);
					open = true;
				}
				painter.setPen(QPen(colour, 2));
				painter.drawPath(path);
			};
			painter.setRenderHint(QPainter::Antialiasing, false);
			painter.setClipRect(plot.adjusted(1, 1, -1, -1));
			curve(p.reference, referenceColour);
			curve(p.result, resultColour);
			painter.setClipping(false);
			// The legend, above the chart.
			const int ly = chartTop + 8;
			painter.setPen(QPen(referenceColour, 2));
			painter.drawLine(plot.left(), ly, plot.left() + 24, ly);
			painter.setPen(Qt::black);
			painter.drawText(QRect(plot.left() + 30, ly - 7, 120, 14), Qt::AlignLeft | Qt::AlignVCenter, "reference");
			painter.setPen(QPen(resultColour, 2));
			painter.drawLine(plot.left() + 130, ly, plot.left() + 154, ly);
			painter.setPen(Qt::black);
			painter.drawText(QRect(plot.left() + 160, ly - 7, 120, 14), Qt::AlignLeft | Qt::AlignVCenter, "result");
			return plot;
		}

		/// The central difference slices (result - reference) in a symmetric colour map with a colour
		/// bar, and below them the line profile through the volume centre along x, reference and result
		/// on one chart, positions in mm from the centre.
		bool writeDifferencePng(const Grid& ref, const Grid& res, const std::string& file, std::ostream& out,
								std::ostream& err)
		{
			Grid diff = ref;
			for (size_t i = 0; i < diff.v.size(); ++i)
				diff.v[i] = res.v[i] - ref.v[i];
			const std::vector<Grid> slices = centralSlices(diff);
			const double range = differenceScale(slices);
			const double shownRange = range > 0.0 ? range : 1.0;
			const DifferenceLayout layout = differenceLayout(ref, slices);

			PainterSession session;
			QImage png(layout.width, layout.height, QImage::Format_RGB32);
			png.fill(qRgb(255, 255, 255));
			QPainter painter(&png);
			QFont font = painter.font();
			font.setPixelSize(11);
			painter.setFont(font);
			painter.setPen(Qt::black);

			int x = layout.kMargin;
			const std::string panels = drawDifferencePanels(painter, slices, layout, shownRange, x);
			drawColourBar(painter, layout, x, range, shownRange);
			const QRect plot = drawProfileChart(painter, centralProfile(ref, res), ref.sx, layout);
			painter.end();
			if (!savePng(png, file, err))
				return false;
			out << "wrote " << file << " (" << layout.width << " x " << layout.height << "): difference slices " << panels
				<< ", colour scale +-" << range << "; profile " << rectText(plot) << "\n";
			return true;
		}
	}

	namespace
	{
		/// Replaces `lo` and `hi` by their minimum and maximum over the window [i - radius, i + radius] of each
		/// element along the lines of n values that start at `starts`, `stride` apart, the window cut at the
		/// ends of a line. A line costs O(n) whatever the radius: each index enters and leaves a queue once.
		void slideExtremes(std::vector<float>& lo, std::vector<float>& hi, const std::vector<size_t>& starts, size_t stride,
						   int n, int radius)
		{
			radius = std::min(radius, n - 1);
			std::vector<float> inLo(static_cast<size_t>(n)), inHi(static_cast<size_t>(n));
			std::deque<int> qLo, qHi;
			for (const size_t start : starts)
			{
				for (int i = 0; i < n; ++i)
				{
					inLo[size_t(i)] = lo[start + size_t(i) * stride];
					inHi[size_t(i)] = hi[start + size_t(i) * stride];
				}
				qLo.clear();
				qHi.clear();
				int next = 0;
				for (int i = 0; i < n; ++i)
				{
					for (const int last = std::min(i + radius, n - 1); next <= last; ++next)
					{
						while (!qLo.empty() && inLo[size_t(qLo.back())] >= inLo[size_t(next)])
							qLo.pop_back();
						qLo.push_back(next);
						while (!qHi.empty() && inHi[size_t(qHi.back())] <= inHi[size_t(next)])
							qHi.pop_back();
						qHi.push_back(next);
					}
					while (qLo.front() < i - radius)
						qLo.pop_front();
					while (qHi.front() < i - radius)
						qHi.pop_front();
					lo[start + size_t(i) * stride] = inLo[size_t(qLo.front())];
					hi[start + size_t(i) * stride] = inHi[size_t(qHi.front())];
				}
			}
		}

		/// 1 for every voxel of `g` from which a voxel at most `band` voxels away along each axis differs (NaN
		/// differing from everything), from the minimum and maximum over that box taken one axis at a time:
		/// the cost does not grow with the band, and a band wider than the grid is the whole grid.
		std::vector<char> edgeVoxels(const Grid& g, int band)
		{
			const size_t count = g.v.size();
			std::vector<float> lo(count), hi(count);
			// A NaN stands below and above every value, so any box that holds one differs from its centre.
			for (size_t i = 0; i < count; ++i)
			{
				const bool nan = std::isnan(g.v[i]);
				lo[i] = nan ? -std::numeric_limits<float>::infinity() : g.v[i];
				hi[i] = nan ? std::numeric_limits<float>::infinity() : g.v[i];
			}
			const size_t w = size_t(g.w), h = size_t(g.h), d = size_t(g.d);
			std::vector<size_t> starts;
			for (size_t z = 0; z < d; ++z)
				for (size_t y = 0; y < h; ++y)
					starts.push_back((z * h + y) * w);
			slideExtremes(lo, hi, starts, 1, g.w, band);
			starts.clear();
			for (size_t z = 0; z < d; ++z)
				for (size_t x = 0; x < w; ++x)
					starts.push_back(z * h * w + x);
			slideExtremes(lo, hi, starts, w, g.h, band);
			starts.clear();
			for (size_t y = 0; y < h; ++y)
				for (size_t x = 0; x < w; ++x)
					starts.push_back(y * w + x);
			slideExtremes(lo, hi, starts, w * h, g.d, band);
			std::vector<char> edge(count);
			for (size_t i = 0; i < count; ++i)
				edge[i] = std::isnan(g.v[i]) || lo[i] < g.v[i] || hi[i] > g.v[i];
			return edge;
		}
	}

	int runCompare(const Command& command, std::ostream& out, std::ostream& err)
	{
		Grid ref, res;
		// One volume per file: the first image of a projection set is not the set, and a difference of
		// one frame reported as the files' difference would pass sets that differ elsewhere.
		for (size_t f = 0; f < 2; ++f)
		{
			int images = 0;
			if (!readGrid(command.files[f], 0, f == 0 ? ref : res, err, nullptr, &images))
				return Exit::FailedStep;
			if (images != 1)
			{
				err << "ostrelan: \"" << command.files[f] << "\" holds a set of " << images
					<< " images; compare takes files of one volume\n";
				return Exit::FailedStep;
			}
		}
		if (ref.w != res.w || ref.h != res.h || ref.d != res.d)
		{
			err << "ostrelan: the grids differ: " << ref.w << " x " << ref.h << " x " << ref.d << " against " << res.w
				<< " x " << res.h << " x " << res.d << "\n";
			return Exit::FailedStep;
		}
		const double cx = (ref.w - 1) / 2.0, cy = (ref.h - 1) / 2.0;
		const double r = command.radius * std::min(ref.w, ref.h) / 2.0;
		auto inView = [&](int x, int y) { return std::hypot(x - cx, y - cy) <= r; };
		// A NaN or infinite voxel makes every figure NaN or infinite: it is named, not averaged in.
		size_t badRef = 0, badRes = 0, nView = 0;
		for (int z = 0; z < ref.d; ++z)
			for (int y = 0; y < ref.h; ++y)
				for (int x = 0; x < ref.w; ++x)
					if (inView(x, y))
					{
						++nView;
						badRef += !std::isfinite(ref.at(x, y, z));
						badRes += !std::isfinite(res.at(x, y, z));
					}
		if (nView == 0)
		{
			err << "ostrelan: the field of view holds no voxel\n";
			return Exit::FailedStep;
		}
		if (badRef > 0 || badRes > 0)
		{
			err << "ostrelan: the field of view holds values that are not finite numbers (NaN or infinite): " << badRef
				<< " in the reference \"" << command.files[0] << "\", " << badRes << " in the result \"" << command.files[1]
				<< "\"; no error figures are given for them\n";
			return Exit::FailedStep;
		}
		// A voxel lies on an edge of the reference when a voxel within the band differs from it.
		const int band = command.edgeBand;
		const std::vector<char> edge = band > 0 ? edgeVoxels(ref, band) : std::vector<char>();
		double sumAll = 0.0, maxAll = 0.0, sumAway = 0.0, maxAway = 0.0;
		size_t nAll = 0, nAway = 0;
		for (int z = 0; z < ref.d; ++z)
			for (int y = 0; y < ref.h; ++y)
				for (int x = 0; x < ref.w; ++x)
				{
					if (!inView(x, y))
						continue;
					const double e = std::abs(double(res.at(x, y, z)) - ref.at(x, y, z));
					sumAll += e * e;
					maxAll = std::max(maxAll, e);
					++nAll;
					if (band > 0 && edge[(size_t(z) * ref.h + y) * ref.w + x])
						continue;
					sumAway += e * e;
					maxAway = std::max(maxAway, e);
					++nAway;
				}
		out << std::setprecision(6);
		out << "field of view: " << nAll << " voxels, RMSE " << std::sqrt(sumAll / nAll) << ", max " << maxAll << "\n";
		if (nAway > 0)
			out << "without a " << band << "-voxel band at edges: " << nAway << " voxels, RMSE " << std::sqrt(sumAway / nAway)
				<< ", max " << maxAway << "\n";
		if (!command.png.empty() && !writeDifferencePng(ref, res, command.png, out, err))
			return Exit::FailedStep;
		return Exit::Success;
	}
}
