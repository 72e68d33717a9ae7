#include "ct/io/ReconFolderMatrices.h"

#include "ct/Legacy/MatrixText.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/TextSideFile.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/lib/Image.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kReconFolderMatricesCategory = "CT.ConeBeamReconLoader";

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
				LOG_WARN(kReconFolderMatricesCategory, "The file numbers of the " << loaded << " frames do not fit them; taking every "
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

		/// Outcome of one named side file.
		enum class Read
		{
			Done,
			Missing,
			Refused
		};

		TextSideFile::Limits limitsFor(uint64_t values)
		{
			TextSideFile::Limits limits;
			limits.maxBytes = TextSideFile::bytesFor(values);
			// Line breaks carry no meaning in these files: a line may hold every record.
			limits.maxLine = limits.maxBytes;
			return limits;
		}

		/// A file that did not open: missing (or not readable as a file), or refused before it was opened (a
		/// device, a pipe or a socket, which would be read without end), with a warning naming why.
		Read refusedUnopened(const std::string& path, const TextSideFile& file)
		{
			if (file.error().empty())
				return Read::Missing;
			LOG_WARN(kReconFolderMatricesCategory, "Ignoring " << printable(path, 256) << ": " << file.error());
			return Read::Refused;
		}

		/// `records` matrices of rows × cols numbers from the start of the file, row by row; nothing, with a
		/// warning naming the file and the line, when the file holds fewer whole records or a value that is
		/// no finite number. Only what the records need is read.
		std::optional<std::vector<Eigen::MatrixXd>> readRecords(const std::string& path, int64_t records, int rows,
																 int cols, Read& outcome)
		{
			const size_t needed = size_t(records) * size_t(rows * cols);
			TextSideFile file(path, limitsFor(needed));
			if (!file.isOpen())
			{
				outcome = refusedUnopened(path, file);
				return std::nullopt;
			}
			std::vector<double> numbers;
			numbers.reserve(std::min<size_t>(needed, size_t(1) << 20));
			std::string error;
			std::string token;
			while (numbers.size() < needed)
			{
				const TextSideFile::Result result = file.next(token);
				if (result == TextSideFile::Error)
				{
					error = file.error();
					break;
				}
				if (result == TextSideFile::End)
				{
					error = "it holds " + std::to_string(numbers.size() / size_t(rows * cols)) + " whole records for " +
							std::to_string(records) + " frames (it ends at line " + std::to_string(file.line()) + ")";
					break;
				}
				double value = 0.0;
				if (!MatrixText::parseNumber(token, value) || !std::isfinite(value))
				{
					error = "line " + std::to_string(file.line()) + " holds a value that is not a finite number";
					break;
				}
				numbers.push_back(value);
			}
			std::vector<Eigen::MatrixXd> matrices;
			if (error.empty())
				MatrixText::toMatrices(numbers, rows, cols, false, matrices, error);
			if (!error.empty())
			{
				LOG_WARN(kReconFolderMatricesCategory, "Ignoring " << printable(path, 256) << ": " << error);
				outcome = Read::Refused;
				return std::nullopt;
			}
			outcome = Read::Done;
			return matrices;
		}

		/// A named file that does not open is reported but changes nothing.
		void reportMissing(const char* what, const std::string& path)
		{
			LOG_WARN(kReconFolderMatricesCategory, "The " << what << " file " << printable(path, 256) << " could not be opened; it is not used");
		}

		bool loadIsoMatrices(const std::string& path, const Frames& frames, ConeBeamGeometry& geometry)
		{
			Read outcome = Read::Done;
			const auto matrices = readRecords(path, frames.needed, 4, 4, outcome);
			if (outcome == Read::Missing)
				reportMissing("iso-matrix", path);
			if (!matrices)
				return outcome != Read::Refused;
			// The file's matrices replace the per-frame iso matrices, which would otherwise apply on top of them.
			geometry.m_frameIsoMatrices.clear();
			for (int k = 0; k < frames.loaded(); ++k)
				geometry.m_framePars.setIsoMatrix(k, Eigen::Matrix4d((*matrices)[size_t(frames.records[size_t(k)])]));
			LOG_INFO(kReconFolderMatricesCategory, "Loaded iso matrices from " << printable(path, 256));
			return true;
		}

		/// Timestamps: one finite number per record. A file that ends early or holds a value that is no
		/// finite number gives the frames before that point their timestamps; the rest keep theirs, and the
		/// file counts as refused.
		bool loadTimestamps(const std::string& path, const Frames& frames, SharedImageSet& set)
		{
			if (path.empty())
			{
				for (int k = 0; k < frames.loaded(); ++k)
					set.setTimestamp(double(frames.records[size_t(k)]), k);
				LOG_INFO(kReconFolderMatricesCategory, "Using frame numbers as timestamps");
				return true;
			}
			if (frames.loaded() == 0)
				return true;
			TextSideFile file(path, limitsFor(uint64_t(frames.needed)));
			if (!file.isOpen())
			{
				if (refusedUnopened(path, file) == Read::Refused)
					return false;
				reportMissing("timestamps", path);
				return true;
			}
			std::string token, error;
			int k = 0;
			for (int64_t i = 0; k < frames.loaded(); ++i)
			{
				const TextSideFile::Result result = file.next(token);
				if (result == TextSideFile::Error)
				{
					error = file.error();
					break;
				}
				if (result == TextSideFile::End)
				{
					error = "it holds " + std::to_string(i) + " values for " + std::to_string(frames.needed) +
							" frames (it ends at line " + std::to_string(file.line()) + ")";
					break;
				}
				double value = 0.0;
				if (!MatrixText::parseNumber(token, value) || !std::isfinite(value))
				{
					error = "line " + std::to_string(file.line()) + " holds a value that is not a finite number";
					break;
				}
				if (i == frames.records[size_t(k)])
					set.setTimestamp(value, k++);
			}
			if (!error.empty())
			{
				LOG_WARN(kReconFolderMatricesCategory, "Timestamps from " << printable(path, 256) << " stop at frame " << k << " of "
													   << frames.loaded() << ": " << error
													   << "; the later frames have no timestamps from it");
				return false;
			}
			LOG_INFO(kReconFolderMatricesCategory, "Loaded timestamps from " << printable(path, 256));
			return true;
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

		bool loadProjectionMatrices(const std::string& path, const Frames& frames, double binning, SharedImageSet& set,
									ConeBeamGeometry& geometry)
		{
			if (frames.loaded() == 0)
				return true;
			Read outcome = Read::Done;
			const auto matrices = readRecords(path, frames.needed, 3, 4, outcome);
			if (outcome == Read::Missing)
				reportMissing("matrices", path);
			if (!matrices)
				return outcome != Read::Refused;
			int width = 0, height = 0;
			if (!detectorSize(set, binning, width, height))
			{
				LOG_WARN(kReconFolderMatricesCategory, "Ignoring " << printable(path, 256) << ": binning " << binning << " gives no detector size");
				return false;
			}
			std::vector<Eigen::Matrix4d> projections, modelViews;
			for (const int64_t i : frames.records)
			{
				const ProjectiveGeometry::Matrix3x4d P = (*matrices)[size_t(i)];
				Eigen::Matrix3d K, R;
				Eigen::Vector3d t;
				if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true))
				{
					LOG_WARN(kReconFolderMatricesCategory, "Ignoring " << printable(path, 256) << ": matrix " << i << " is not a projection");
					return false;
				}
				Eigen::Matrix4d projection, modelView;
				ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10.0, 10000.0,
																				   projection, modelView, false);
				projections.push_back(projection);
				modelViews.push_back(modelView);
			}
			geometry.m_projMatrices = std::move(projections);
			geometry.m_modelViewMatrices = std::move(modelViews);
			LOG_INFO(kReconFolderMatricesCategory, "Loaded matrices from " << printable(path, 256));
			return true;
		}

		/// The selected 4 × 4 matrices of a file written column by column into the list. These files are
		/// looked for, not named: one that does not open is passed over silently.
		Read loadColumnMatrices(const std::string& path, const Frames& frames, std::vector<Eigen::Matrix4d>& list)
		{
			Read outcome = Read::Done;
			const auto matrices = readRecords(path, frames.needed, 4, 4, outcome);
			if (!matrices)
				return outcome;
			list.clear();
			for (const int64_t i : frames.records)
				list.push_back(Eigen::Matrix4d((*matrices)[size_t(i)]).transpose());
			return Read::Done;
		}

		bool loadCalibrationMatrices(const std::string& folder, const Frames& frames, ConeBeamGeometry& geometry)
		{
			const Filesystem::Path base(folder);
			const Read modelViews = loadColumnMatrices((base / "ModelViewMatrices.txt").string(), frames, geometry.m_modelViewMatrices);
			if (modelViews == Read::Done)
				LOG_INFO(kReconFolderMatricesCategory, "Loaded modelview matrices.");
			const Read projections = loadColumnMatrices((base / "ProjectionMatrices.txt").string(), frames, geometry.m_projMatrices);
			if (projections == Read::Done)
				LOG_INFO(kReconFolderMatricesCategory, "Loaded projection matrices.");
			return modelViews != Read::Refused && projections != Read::Refused;
		}
	}

	bool loadReconFolderMatrices(const ReconFolderMatrixInputs& inputs, SharedImageSet* dataset)
	{
		if (!dataset)
			return true;
		if (!dataset->components().get<ConeBeamMetadata>())
			dataset->components().add(std::make_unique<ConeBeamMetadata>());
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*dataset);
		ConeBeamGeometry& geometry = metadata.geometry();
		const Frames frames = selectFrames(inputs, dataset->size());

		bool read = true;
		if (!inputs.isoMatricesFile.empty())
			read &= loadIsoMatrices(resolve(inputs.isoMatricesFile, inputs.folder), frames, geometry);
		read &= loadTimestamps(resolve(inputs.timestampsFile, inputs.folder), frames, *dataset);
		if (!inputs.matricesFile.empty())
			read &= loadProjectionMatrices(resolve(inputs.matricesFile, inputs.folder), frames, inputs.binning, *dataset,
										   geometry);
		else
			read &= loadCalibrationMatrices(inputs.calibrationPath.empty() ? metadata.p_folder.value() : inputs.calibrationPath,
											frames, geometry);
		return read;
	}
}
