// The command-line host's views of results: slice images for a person to look at, and error figures
// of a reconstruction against the volume it should reproduce.

#include "app/Commands.h"

#include "host/file/OstrelanFile.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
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
			float at(int x, int y, int z) const { return v[(size_t(z) * h + y) * w + x]; }
		};

		/// Reads one frame; `display` (when given) receives the grey window of the set's display options, if
		/// it carries them.
		bool readGrid(const std::string& file, std::optional<int> frame, Grid& grid, std::ostream& err,
					  std::optional<std::pair<double, double>>* display = nullptr)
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
			const int index = frame ? *frame : set->size() / 2;
			if (index >= set->size())
			{
				err << "ostrelan: \"" << file << "\" has " << set->size() << " frames, no frame " << index << "\n";
				return false;
			}
			if (display)
				if (const DisplayOptions2d* options = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*set))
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
			Grid axial{g.w, g.h, 1, {}}, coronal{g.w, g.d, 1, {}}, sagittal{g.h, g.d, 1, {}};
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

	int runSlices(const Command& command, std::ostream& out, std::ostream& err)
	{
		std::vector<std::vector<Grid>> rows;
		float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
		std::optional<std::pair<double, double>> display;
		for (const std::string& file : command.files)
		{
			Grid g;
			if (!readGrid(file, command.frame, g, err, rows.empty() ? &display : nullptr))
				return 1;
			for (float v : g.v)
				if (std::isfinite(v))
				{
					lo = std::min(lo, v);
					hi = std::max(hi, v);
				}
			rows.push_back(centralSlices(g));
		}
		// One grey window for every image, so that two volumes side by side compare by eye: the first
		// file's display options when it carries them, else the range of all values.
		if (display && display->second > display->first)
		{
			lo = float(display->first);
			hi = float(display->second);
		}
		if (!(hi > lo))
			hi = lo + 1.0f;
		const int gap = 4;
		int width = 0, height = 0;
		for (const auto& row : rows)
		{
			int w = 0, h = 0;
			for (const Grid& s : row)
			{
				w += s.w + gap;
				h = std::max(h, s.h);
			}
			width = std::max(width, w - gap);
			height += h + gap;
		}
		height -= gap;
		QImage png(width, height, QImage::Format_Grayscale8);
		png.fill(0);
		int y0 = 0;
		for (const auto& row : rows)
		{
			int x0 = 0, rowHeight = 0;
			for (const Grid& s : row)
			{
				for (int y = 0; y < s.h; ++y)
				{
					uchar* line = png.scanLine(y0 + y);
					for (int x = 0; x < s.w; ++x)
					{
						const float v = s.v[size_t(y) * s.w + x];
						const float t = std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f) : 0.0f;
						line[x0 + x] = uchar(std::lround(t * 255.0f));
					}
				}
				x0 += s.w + gap;
				rowHeight = std::max(rowHeight, s.h);
			}
			y0 += rowHeight + gap;
		}
		// Written beside the target and renamed, so that a failed write leaves no half-written file.
		const std::string temporary = command.png + ".part";
		if (!png.save(QString::fromStdString(temporary), "PNG"))
		{
			std::error_code ec;
			std::filesystem::remove(temporary, ec);
			err << "ostrelan: cannot write \"" << command.png << "\"\n";
			return 1;
		}
		std::error_code ec;
		std::filesystem::rename(temporary, command.png, ec);
		if (ec)
		{
			std::filesystem::remove(temporary, ec);
			err << "ostrelan: cannot write \"" << command.png << "\"\n";
			return 1;
		}
		out << "wrote " << command.png << " (" << width << " x " << height << ", grey window " << lo << " to " << hi
			<< ")\n";
		return 0;
	}

	int runCompare(const Command& command, std::ostream& out, std::ostream& err)
	{
		Grid ref, res;
		if (!readGrid(command.files[0], 0, ref, err) || !readGrid(command.files[1], 0, res, err))
			return 1;
		if (ref.w != res.w || ref.h != res.h || ref.d != res.d)
		{
			err << "ostrelan: the grids differ: " << ref.w << " x " << ref.h << " x " << ref.d << " against " << res.w
				<< " x " << res.h << " x " << res.d << "\n";
			return 1;
		}
		// A voxel lies on an edge of the reference when a voxel within the band differs from it.
		const int band = command.edgeBand;
		auto nearEdge = [&](int x, int y, int z) {
			const float v = ref.at(x, y, z);
			for (int dz = -band; dz <= band; ++dz)
				for (int dy = -band; dy <= band; ++dy)
					for (int dx = -band; dx <= band; ++dx)
					{
						const int xx = x + dx, yy = y + dy, zz = z + dz;
						if (xx < 0 || yy < 0 || zz < 0 || xx >= ref.w || yy >= ref.h || zz >= ref.d)
							continue;
						if (ref.at(xx, yy, zz) != v)
							return true;
					}
			return false;
		};
		const double cx = (ref.w - 1) / 2.0, cy = (ref.h - 1) / 2.0;
		const double r = command.radius * std::min(ref.w, ref.h) / 2.0;
		double sumAll = 0.0, maxAll = 0.0, sumAway = 0.0, maxAway = 0.0;
		size_t nAll = 0, nAway = 0;
		for (int z = 0; z < ref.d; ++z)
			for (int y = 0; y < ref.h; ++y)
				for (int x = 0; x < ref.w; ++x)
				{
					if (std::hypot(x - cx, y - cy) > r)
						continue;
					const double e = std::abs(double(res.at(x, y, z)) - ref.at(x, y, z));
					sumAll += e * e;
					maxAll = std::max(maxAll, std::isfinite(e) ? e : std::numeric_limits<double>::infinity());
					++nAll;
					if (band > 0 && nearEdge(x, y, z))
						continue;
					sumAway += e * e;
					maxAway = std::max(maxAway, std::isfinite(e) ? e : std::numeric_limits<double>::infinity());
					++nAway;
				}
		if (nAll == 0)
		{
			err << "ostrelan: the field of view holds no voxel\n";
			return 1;
		}
		out << std::setprecision(6);
		out << "field of view: " << nAll << " voxels, RMSE " << std::sqrt(sumAll / nAll) << ", max " << maxAll << "\n";
		if (nAway > 0)
			out << "without a " << band << "-voxel band at edges: " << nAway << " voxels, RMSE " << std::sqrt(sumAway / nAway)
				<< ", max " << maxAway << "\n";
		return 0;
	}
}
