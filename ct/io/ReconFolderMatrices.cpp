#include "ct/io/ReconFolderMatrices.h"

#include "ct/Legacy/MatrixText.h"
#include "ct/data/ConeBeamMetadata.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/lib/Image.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamReconLoader";

		/// Which records of a file the loaded frames take.
		struct Frames
		{
			std::vector<int64_t> records; ///< the record of each loaded frame, increasing
			int64_t needed = 0;           ///< records a matrix file must hold
			int loaded() const { return int(records.size()); }
		};

		bool increasing(const std::vector<int>& values)
		{
			for (size_t k = 0; k < values.size(); ++k)
				if (values[k] < 0 || (k > 0 && values[k] <= values[k - 1]))
					return false;
			return true;
		}

		Frames selectFrames(const ReconFolderMatrixInputs& inputs, int loaded)
		{
			Frames frames;
			const std::vector<int>& files = inputs.fileFrames;
			if (!files.empty())
			{
				if (int(files.size()) == loaded && increasing(files))
				{
					frames.records.assign(files.begin(), files.end());
					frames.needed = frames.records.back() + 1;
					return frames;
				}
				LOG_WARN(kCategory, "The file numbers of the " << loaded << " frames do not fit them; taking every "
																<< (std::max(inputs.frameSkip, 0) + 1) << "-th record");
			}
			const int64_t step = int64_t(std::max(inputs.frameSkip, 0)) + 1;
			for (int k = 0; k < loaded; ++k)
				frames.records.push_back(k * step);
			frames.needed = loaded * step;
			return frames;
		}

		std::string resolve(const std::string& name, const std::string& folder)
		{
			if (name.empty() || folder.empty())
				return name;
			return (Filesystem::Path(folder) / Filesystem::Path(name)).string();
		}

		std::ifstream openText(const std::string& path) { return std::ifstream(Platform::widen(path)); }

		/// `records` matrices of rows × cols numbers from an open file (the first ones, row by row), or
		/// nothing with a warning when the file holds fewer whole records or a token that is no finite number.
		std::optional<std::vector<Eigen::MatrixXd>> readRecords(std::istream& in, const std::string& path, int64_t records,
																 int rows, int cols)
		{
			const size_t needed = size_t(records) * size_t(rows * cols);
			std::vector<double> numbers;
			numbers.reserve(std::min<size_t>(needed, size_t(1) << 20));
			std::string error;
			std::string token;
			while (numbers.size() < needed && in >> token)
			{
				double value = 0.0;
				if (!MatrixText::parseNumber(token, value))
				{
					error = "'" + token + "' is not a number";
					break;
				}
				numbers.push_back(value);
			}
			if (error.empty() && numbers.size() < needed)
				error = "it holds " + std::to_string(numbers.size() / size_t(rows * cols)) + " whole records for " +
						std::to_string(records) + " frames";
			std::vector<Eigen::MatrixXd> matrices;
			if (error.empty())
				MatrixText::toMatrices(numbers, rows, cols, false, matrices, error);
			if (!error.empty())
			{
				LOG_WARN(kCategory, "Ignoring " << path << ": " << error);
				return std::nullopt;
			}
			return matrices;
		}

		void loadIsoMatrices(const std::string& path, const Frames& frames, ConeBeamGeometry& geometry)
		{
			std::ifstream in = openText(path);
			if (!in)
				return;
			const auto matrices = readRecords(in, path, frames.needed, 4, 4);
			if (!matrices)
				return;
			// The file's matrices replace the per-frame iso matrices, which would otherwise apply on top of them.
			geometry.m_frameIsoMatrices.clear();
			for (int k = 0; k < frames.loaded(); ++k)
				geometry.m_framePars.setIsoMatrix(k, Eigen::Matrix4d((*matrices)[size_t(frames.records[size_t(k)])]));
			LOG_INFO(kCategory, "Loaded iso matrices from " << path);
		}

		void loadTimestamps(const std::string& path, const Frames& frames, SharedImageSet& set)
		{
			if (path.empty())
			{
				for (int k = 0; k < frames.loaded(); ++k)
					set.setTimestamp(double(frames.records[size_t(k)]), k);
				LOG_INFO(kCategory, "Using frame numbers as timestamps");
				return;
			}
			std::ifstream in = openText(path);
			if (!in)
				return;
			double value = 0.0;
			int k = 0;
			for (int64_t i = 0; k < frames.loaded() && MatrixText::readNumber(in, value); ++i)
			{
				if (i == frames.records[size_t(k)])
					set.setTimestamp(value, k++);
			}
			LOG_INFO(kCategory, "Loaded timestamps from " << path);
		}

		/// Detector width and height in mm of the first frame, binning included, truncated; false when they
		/// give no detector of at least 1 mm (a binning of 0, negative or not a number from the parameter file).
		bool detectorSize(const SharedImageSet& set, double binning, int& width, int& height)
		{
			const Image* image = set.getShared(0)->img();
			const Eigen::Vector3d spacing = image->spacing();
			const double w = image->width() * binning * spacing.x(), h = image->height() * binning * spacing.y();
			constexpr double largest = double(std::numeric_limits<int>::max());
			if (!(w >= 1.0 && h >= 1.0 && w <= largest && h <= largest))
				return false;
			width = int(w);
			height = int(h);
			return true;
		}

		void loadProjectionMatrices(const std::string& path, const Frames& frames, double binning, SharedImageSet& set,
									ConeBeamGeometry& geometry)
		{
			std::ifstream in = openText(path);
			if (!in || frames.loaded() == 0)
				return;
			const auto matrices = readRecords(in, path, frames.needed, 3, 4);
			if (!matrices)
				return;
			int width = 0, height = 0;
			if (!detectorSize(set, binning, width, height))
			{
				LOG_WARN(kCategory, "Ignoring " << path << ": binning " << binning << " gives no detector size");
				return;
			}
			std::vector<Eigen::Matrix4d> projections, modelViews;
			for (const int64_t i : frames.records)
			{
				const ProjectiveGeometry::Matrix3x4d P = (*matrices)[size_t(i)];
				Eigen::Matrix3d K, R;
				Eigen::Vector3d t;
				if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true))
				{
					LOG_WARN(kCategory, "Ignoring " << path << ": matrix " << i << " is not a projection");
					return;
				}
				Eigen::Matrix4d projection, modelView;
				ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10.0, 10000.0,
																				   projection, modelView, false);
				projections.push_back(projection);
				modelViews.push_back(modelView);
			}
			geometry.m_projMatrices = std::move(projections);
			geometry.m_modelViewMatrices = std::move(modelViews);
			LOG_INFO(kCategory, "Loaded matrices from " << path);
		}

		/// The selected 4 × 4 matrices of a file written column by column; false when it did not open or was refused.
		bool loadColumnMatrices(const std::string& path, const Frames& frames, std::vector<Eigen::Matrix4d>& list)
		{
			std::ifstream in = openText(path);
			if (!in)
				return false;
			const auto matrices = readRecords(in, path, frames.needed, 4, 4);
			if (!matrices)
				return false;
			list.clear();
			for (const int64_t i : frames.records)
				list.push_back(Eigen::Matrix4d((*matrices)[size_t(i)]).transpose());
			return true;
		}

		void loadCalibrationMatrices(const std::string& folder, const Frames& frames, ConeBeamGeometry& geometry)
		{
			const Filesystem::Path base(folder);
			if (loadColumnMatrices((base / "ModelViewMatrices.txt").string(), frames, geometry.m_modelViewMatrices))
				LOG_INFO(kCategory, "Loaded modelview matrices.");
			if (loadColumnMatrices((base / "ProjectionMatrices.txt").string(), frames, geometry.m_projMatrices))
				LOG_INFO(kCategory, "Loaded projection matrices.");
		}
	}

	void loadReconFolderMatrices(const ReconFolderMatrixInputs& inputs, SharedImageSet* dataset)
	{
		if (!dataset)
			return;
		if (!dataset->components().get<ConeBeamMetadata>())
			dataset->components().add(std::make_unique<ConeBeamMetadata>());
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*dataset);
		ConeBeamGeometry& geometry = metadata.geometry();
		const Frames frames = selectFrames(inputs, dataset->size());

		if (!inputs.isoMatricesFile.empty())
			loadIsoMatrices(resolve(inputs.isoMatricesFile, inputs.folder), frames, geometry);
		loadTimestamps(resolve(inputs.timestampsFile, inputs.folder), frames, *dataset);
		if (!inputs.matricesFile.empty())
			loadProjectionMatrices(resolve(inputs.matricesFile, inputs.folder), frames, inputs.binning, *dataset, geometry);
		else
			loadCalibrationMatrices(inputs.calibrationPath.empty() ? metadata.p_folder.value() : inputs.calibrationPath,
									frames, geometry);
	}
}
