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
#include <fstream>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamReconLoader";

		/// The records of one file and what selects them.
		struct Frames
		{
			int loaded = 0;   ///< frames of the dataset
			int step = 1;     ///< frame skip + 1
			int records() const { return loaded * step; }
		};

		std::string resolve(const std::string& name, const std::string& folder)
		{
			if (name.empty() || folder.empty())
				return name;
			return (Filesystem::Path(folder) / Filesystem::Path(name)).string();
		}

		std::ifstream openText(const std::string& path) { return std::ifstream(Platform::widen(path)); }

		/// `records` matrices of rows × cols numbers from an open file (the first ones, row by row), or
		/// nothing with a warning when the file holds fewer whole records or a token that is no finite number.
		std::optional<std::vector<Eigen::MatrixXd>> readRecords(std::istream& in, const std::string& path, int records,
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
			const auto matrices = readRecords(in, path, frames.records(), 4, 4);
			if (!matrices)
				return;
			// The file's matrices replace the per-frame iso matrices, which would otherwise apply on top of them.
			geometry.m_frameIsoMatrices.clear();
			for (int i = 0; i < frames.records(); i += frames.step)
				geometry.m_framePars.setIsoMatrix(i / frames.step, Eigen::Matrix4d((*matrices)[size_t(i)]));
			LOG_INFO(kCategory, "Loaded iso matrices from " << path);
		}

		void loadTimestamps(const std::string& path, const Frames& frames, SharedImageSet& set)
		{
			if (path.empty())
			{
				for (int i = 0; i < frames.records(); i += frames.step)
					set.setTimestamp(double(i), i / frames.step);
				LOG_INFO(kCategory, "Using frame numbers as timestamps");
				return;
			}
			std::ifstream in = openText(path);
			if (!in)
				return;
			double value = 0.0;
			for (int i = 0; i < frames.records() && MatrixText::readNumber(in, value); ++i)
			{
				if (i % frames.step == 0)
					set.setTimestamp(value, i / frames.step);
			}
			LOG_INFO(kCategory, "Loaded timestamps from " << path);
		}

		/// Detector width and height in mm of the first frame, binning included, truncated.
		std::pair<int, int> detectorSize(const SharedImageSet& set, double binning)
		{
			const Image* image = set.getShared(0)->img();
			const Eigen::Vector3d spacing = image->spacing();
			return {int(image->width() * binning * spacing.x()), int(image->height() * binning * spacing.y())};
		}

		void loadProjectionMatrices(const std::string& path, const Frames& frames, double binning, SharedImageSet& set,
									ConeBeamGeometry& geometry)
		{
			std::ifstream in = openText(path);
			if (!in || frames.loaded == 0)
				return;
			const auto matrices = readRecords(in, path, frames.records(), 3, 4);
			if (!matrices)
				return;
			const auto [width, height] = detectorSize(set, binning);
			std::vector<Eigen::Matrix4d> projections, modelViews;
			for (int i = 0; i < frames.records(); i += frames.step)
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
			const auto matrices = readRecords(in, path, frames.records(), 4, 4);
			if (!matrices)
				return false;
			list.clear();
			for (int i = 0; i < frames.records(); i += frames.step)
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
		const Frames frames{dataset->size(), std::max(inputs.frameSkip, 0) + 1};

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
