/*
 * Specialises the cone-beam loader for folders of raw frame files, filling in calibration and
 * geometry that the configuration does not supply. `configure` stores a geometry folder and two
 * frame ranges; `createLoader` turns the ranges into a per-frame mask, and `loadMatrices` applies
 * the same ranges to the trajectory so that both describe the same frames. `initCalibration` falls
 * back to a flat image, built-in parameters and a record file from the parent folder when the base
 * class produced no detector calibration. The flat image step needs the projection loader and the
 * pre-processing to exist already, because it takes the frame format from one and hands the mask
 * to the other.
 */
#include "ct/io/ConeBeamReconLoaderExtra.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/DetectorCalibration.h"
#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionRawFileLoaderExtra.h"
#include "ct/io/TextSideFile.h"
#include "ct/Legacy/MatrixText.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamReconLoaderExtraCategory = "CT.ConeBeamReconLoader.Extra";

		// The pair (0, 0) stands for "no turn configured"; any other pair counts as given.
		bool turnGiven(const Eigen::Vector2i& turn) { return turn[0] != 0 || turn[1] != 0; }
		// A turn is a half-open frame range: (10, 20) covers frames 10 to 19, and frame 20 is
		// outside.
		bool inTurn(const Eigen::Vector2i& turn, int frame) { return turnGiven(turn) && turn[0] <= frame && frame < turn[1]; }

		/// The folder that holds the acquisition folder; empty when there is none to name.
		std::string parentFolder(const std::string& folder)
		{
			if (folder.empty())
				return {};
			try
			{
				// Normalising "/data/run/" keeps the trailing separator, which leaves the path
				// without a file name. One `parent_path` then only strips the separator, giving
				// "/data/run", and the one in the return yields "/data". Without the extra step a
				// trailing slash would make the acquisition folder its own parent.
				std::filesystem::path p = std::filesystem::path(Filesystem::Path(folder).makeAbsolute().string()).lexically_normal();
				if (!p.has_filename())
					p = p.parent_path();
				return p.parent_path().string();
			}
			catch (const std::exception&)
			{
				// Path errors are reported as an empty string, which the callers treat as "no
				// parent folder" and skip their optional files.
				return {};
			}
		}

		// Overwrites only the listed parameters; the others keep the values they had.
		void setParameters(ConeBeamGeometry& geometry, std::initializer_list<std::pair<ConeBeamGeometry::Par, double>> values)
		{
			for (const auto& [par, value] : values)
				geometry.m_pars[size_t(par)] = value;
		}

		std::string join(const std::string& folder, const char* name)
		{
			return (Filesystem::Path(folder) / Filesystem::Path(name)).string();
		}
	}

	ConeBeamReconLoaderExtra::ConeBeamReconLoaderExtra() = default;
	ConeBeamReconLoaderExtra::~ConeBeamReconLoaderExtra() = default;

	// Accepts only an empty input list, since the data comes from a folder. A null `algorithm`
	// asks just for the answer; otherwise the caller receives a newly allocated loader through the
	// raw pointer.
	bool ConeBeamReconLoaderExtra::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 0)
			return false;
		if (algorithm)
			*algorithm = new ConeBeamReconLoaderExtra();
		return true;
	}

	void ConeBeamReconLoaderExtra::configure(const Properties* p)
	{
		if (!p)
			return;
		ConeBeamReconLoader::configure(p);
		if (const Properties* calibration = p->subProperties("Calibration"))
		{
			// Keys that are absent leave the earlier values in place, so a partial block can be
			// applied over an existing configuration.
			if (calibration->contains("geometryPath"))
				calibration->param("geometryPath", m_geometryFolder);
			// Left uninitialised on purpose of use: it is copied to a member only after `param`
			// has reported success.
			Eigen::Vector2i turn;
			if (calibration->contains("firstTurn") && calibration->param("firstTurn", turn))
				m_firstTurn = turn;
			if (calibration->contains("secondTurn") && calibration->param("secondTurn", turn))
				m_secondTurn = turn;
		}
	}

	void ConeBeamReconLoaderExtra::configuration(Properties* p) const
	{
		if (!p)
			return;
		ConeBeamReconLoader::configuration(p);
		// Returning here avoids adding an empty "Calibration" block when there is nothing to
		// store. Below, a block the base class has already written is extended instead of being
		// duplicated.
		if (m_geometryFolder.empty() && !turnGiven(m_firstTurn) && !turnGiven(m_secondTurn))
			return;
		Properties* calibration = p->subProperties("Calibration");
		if (!calibration)
			calibration = p->addSubProperties("Calibration");
		if (!m_geometryFolder.empty())
			calibration->setParam("geometryPath", m_geometryFolder);
		if (turnGiven(m_firstTurn))
			calibration->setParam("firstTurn", m_firstTurn);
		if (turnGiven(m_secondTurn))
			calibration->setParam("secondTurn", m_secondTurn);
	}

	void ConeBeamReconLoaderExtra::createLoader()
	{
		SharedImageSet* first = firstDataset();
		if (!first)
			return;
		m_projectionLoader = std::make_unique<ProjectionRawFileLoaderExtra>(*first);
		if (m_projWidth > 0 && m_projHeight > 0)
		{
			// These zeros stay in force when there is no pre-processing, so the configured size is
			// used unchanged. With rotation code 1 or 2, a configured 640 x 480 becomes a 480 x
			// 640 frame format.
			bool detectorValues = false, downsampling = false;
			int rotation = 0, flip = 0;
			if (m_preProcessing)
				m_preProcessing->options(detectorValues, downsampling, rotation, flip);
			// Only a quarter turn exchanges the frame's sides; a half turn (both flips) keeps its shape.
			if (rotation == 1 || rotation == 2)
				std::swap(m_projWidth, m_projHeight);
			m_projectionLoader->setFormat(ImageDescriptor(PixelType::UShort, m_projWidth, m_projHeight, 1, 1));
		}
		if (turnGiven(m_firstTurn) || turnGiven(m_secondTurn))
		{
			// The mask ends at the later of the two range ends. Turns (0, 3) and (5, 7) give seven
			// entries, with 0 to 2 and 5 to 6 true. The lower bound of 0 keeps a negative end from
			// becoming a huge size in the cast.
			const int limit = std::max(0, std::max(m_firstTurn[1], m_secondTurn[1]));
			std::vector<bool> valid(size_t(limit), false);
			for (int f = 0; f < limit; ++f)
				valid[size_t(f)] = inTurn(m_firstTurn, f) || inTurn(m_secondTurn, f);
			m_projectionLoader->setValidFrames(valid);
		}
	}

	void ConeBeamReconLoaderExtra::initCalibration()
	{
		// Makes repeated calls harmless: once a calibration exists or the fallback has run,
		// nothing is read again.
		if (m_calibrated || m_detectorCalibration)
			return;
		ConeBeamReconLoader::initCalibration();
		// A detector calibration set up by the base class takes precedence over every fallback
		// below.
		if (m_detectorCalibration)
			return;
		const std::string parent = parentFolder(m_folder);
		useFlatImage(parent);
		useDefaultGeometry();
		useGeometryRecords(parent);
		m_calibrated = true;
	}

	void ConeBeamReconLoaderExtra::useFlatImage(const std::string& parent)
	{
		if (parent.empty() || !m_projectionLoader || !m_preProcessing)
			return;
		const std::string path = join(parent, "flat-original.raw");
		const ImageDescriptor format = m_projectionLoader->format();
		const Filesystem::File file(path);
		if (!file.exists() || format.byteSize() == 0)
			return;
		// The file is read from offset 0 with no header, so its size must equal one frame exactly.
		// For a 100 x 50 format of 16-bit pixels that is 10000 bytes; any other size is ignored
		// with a warning.
		if (file.size() != format.byteSize())
		{
			LOG_WARN(kConeBeamReconLoaderExtraCategory, "Ignoring flat image " << printable(path, 256) << ": " << file.size() << " bytes, the frames need "
														<< format.byteSize());
			return;
		}
		std::unique_ptr<MemImage> flat = MemImage::create(format);
		if (!flat || !flat->load(path, 0))
			return;
		double minimum = 0.0, maximum = 0.0;
		flat->getRangeDouble(minimum, maximum);
		LOG_INFO(kConeBeamReconLoaderExtraCategory, "Found mask, range [" << minimum << ".." << maximum << "]");
		m_preProcessing->setMask(flat.get(), kFlatMaskThreshold);
	}

	void ConeBeamReconLoaderExtra::useDefaultGeometry()
	{
		SharedImageSet* first = firstDataset();
		if (!first || !Utils::isConeBeamData(*first))
			return;
		ConeBeamGeometry& geometry = Utils::getConeBeamMetadata(*first).geometry();
		// A non-zero source-detector distance marks the geometry as already filled in, and then
		// none of the defaults is applied, so configured and built-in values are not mixed.
		if (geometry.m_pars[ConeBeamGeometry::SourceDetDistance] != 0.0)
			return;
		setParameters(geometry, {{ConeBeamGeometry::SourceDetDistance, 527.811},
								 {ConeBeamGeometry::SourcePatDistance, 334.3},
								 {ConeBeamGeometry::DetSizeX, 121.6},
								 {ConeBeamGeometry::DetSizeY, 123.2},
								 {ConeBeamGeometry::DetShearX, 2.067},
								 {ConeBeamGeometry::ReconSize, 80.16},
								 {ConeBeamGeometry::AngleStart, 263.0},
								 {ConeBeamGeometry::AngleRange, 200.0},
								 {ConeBeamGeometry::AngleTilt, 4.8}});
		LOG_INFO(kConeBeamReconLoaderExtraCategory, "Set default geometry parameters");
	}

	// Reads whitespace-independent tokens as finite numbers, all or nothing: `numbers` is replaced
	// only when the whole file was accepted. False with an empty message means the file could not
	// be opened; false with a message means its content was refused.
	bool ConeBeamReconLoaderExtra::readGeometryRecords(const std::string& path, std::vector<double>& numbers,
													   std::string& message, size_t maxNumbers)
	{
		message.clear();
		TextSideFile::Limits limits;
		limits.maxBytes = TextSideFile::bytesFor(maxNumbers);
		// The line limit equals the byte limit, so a file that holds all its numbers on a single
		// line is not refused for that.
		limits.maxLine = limits.maxBytes;
		TextSideFile file(path, limits);
		if (!file.isOpen())
			return false;
		std::vector<double> read;
		std::string token;
		for (;;)
		{
			const TextSideFile::Result result = file.next(token);
			if (result == TextSideFile::End)
				break;
			if (result == TextSideFile::Error)
			{
				message = file.error();
				return false;
			}
			double value = 0.0;
			if (!MatrixText::parseNumber(token, value) || !std::isfinite(value))
			{
				message = "line " + std::to_string(file.line()) + " holds a value that is not a finite number";
				return false;
			}
			// Checked before appending, so exactly `maxNumbers` values are accepted and the next
			// one is refused.
			if (read.size() == maxNumbers)
			{
				message = "it holds more than the " + std::to_string(maxNumbers) + " numbers of the acquisition's records";
				return false;
			}
			read.push_back(value);
		}
		numbers = std::move(read);
		return true;
	}

	void ConeBeamReconLoaderExtra::useGeometryRecords(const std::string& parent)
	{
		SharedImageSet* first = firstDataset();
		if (parent.empty() || !first || !Utils::isConeBeamData(*first))
			return;
		const std::string path = join(parent, "geometryFile");
		std::vector<double> numbers;
		std::string message;
		// Nine numbers per frame record; the file may describe the whole run even when fewer frames are in
		// the folder, so room is left for twice the larger of the two counts.
		const size_t frames = size_t(std::max(m_sourceFrames, kTrajectoryFrames));
		if (!readGeometryRecords(path, numbers, message, 2 * 9 * frames))
		{
			// An empty message means the optional file could not be opened, which is passed over
			// silently.
			if (!message.empty())
				LOG_WARN(kConeBeamReconLoaderExtraCategory, "Ignoring geometry file " << printable(path, 256) << ": " << message);
			return;
		}
		if (numbers.empty())
			return;
		// Counted before the move below, after which the size of `numbers` can no longer be relied
		// on.
		const size_t records = numbers.size() / 9;
		Utils::getConeBeamMetadata(*first).geometry().m_frameRecords = std::move(numbers);
		LOG_INFO(kConeBeamReconLoaderExtraCategory, "Found geometry file, loaded " << records << " records");
	}

	// An absolute geometry folder is used as it is and a relative one is resolved against the
	// acquisition folder; with none configured, the parent of the acquisition folder is searched.
	std::string ConeBeamReconLoaderExtra::trajectoryFolder() const
	{
		if (m_geometryFolder.empty())
			return parentFolder(m_folder);
		if (!Filesystem::Path(m_geometryFolder).isRelative() || m_folder.empty())
			return m_geometryFolder;
		return (Filesystem::Path(m_folder) / Filesystem::Path(m_geometryFolder)).string();
	}

	// The width of the first frame decides whether the custom trajectory is tried. Its failure is
	// logged but does not change the result, which comes from the base class alone; a null dataset
	// counts as success.
	bool ConeBeamReconLoaderExtra::loadMatrices(SharedImageSet* dataset) const
	{
		if (!dataset)
			return true;
		if (dataset->size() > 0 && Utils::isConeBeamData(*dataset))
		{
			const int width = dataset->mem(0) ? dataset->mem(0)->width() : 0;
			if (width == 184 || width == 92)
			{
				ConeBeamGeometry& geometry = Utils::getConeBeamMetadata(*dataset).geometry();
				if (doubleExcentricGeometry(geometry, m_firstTurn, m_secondTurn, trajectoryFolder()))
					LOG_INFO(kConeBeamReconLoaderExtraCategory, "Loaded custom DVT trajectory");
				else
					LOG_ERROR(kConeBeamReconLoaderExtraCategory, "Could not load custom DVT trajectory");
			}
		}
		return ConeBeamReconLoader::loadMatrices(dataset);
	}

	bool ConeBeamReconLoaderExtra::doubleExcentricGeometry(ConeBeamGeometry& geometry, const Eigen::Vector2i& firstTurn,
														   const Eigen::Vector2i& secondTurn, const std::string& folder)
	{
		if (folder.empty())
			return false;
		const std::string anglePath = join(folder, "Angle.bin");
		const std::string positionPath = join(folder, "RCP.bin");
		TypedImage<float> angles(kTrajectoryFrames, 1, 1, 1);
		TypedImage<float> positions(3, kTrajectoryFrames, 1, 1);
		// Both files are loaded before the geometry is touched, so a failure leaves the previous
		// parameters, angles and offsets intact.
		if (!angles.load(anglePath, 0) || !positions.load(positionPath, 0))
			return false;

		// `ReconSize` is not in this list and keeps its current value.
		setParameters(geometry, {{ConeBeamGeometry::SourceDetDistance, 600.0},
								 {ConeBeamGeometry::SourcePatDistance, 428.0},
								 {ConeBeamGeometry::DetSizeX, 36.432},
								 {ConeBeamGeometry::DetSizeY, 135.828},
								 {ConeBeamGeometry::DetShearX, 0.0},
								 {ConeBeamGeometry::AngleStart, 90.0},
								 {ConeBeamGeometry::AngleRange, 0.0},
								 {ConeBeamGeometry::AngleTilt, 6.1216}});
		// The lists are rebuilt by appending, so old entries must go first or the new ones would
		// no longer start at index 0.
		geometry.m_angles.clear();
		geometry.m_offsets.clear();

		const bool anyTurn = turnGiven(firstTurn) || turnGiven(secondTurn);
		const int limit = std::max(firstTurn[1], secondTurn[1]);
		const float* angle = angles.pointer();
		const float* position = positions.pointer();
		for (int i = 0; i < kTrajectoryFrames; ++i)
		{
			// Without any turn all trajectory frames are taken. Otherwise skipped frames leave no
			// gap: with turns (0, 3) and (5, 7), frame 5 becomes entry 3 of both lists.
			const bool taken = !anyTurn || (i < limit && (inTurn(firstTurn, i) || inTurn(secondTurn, i)));
			if (!taken)
			{
				LOG_DEBUG(kConeBeamReconLoaderExtraCategory, "Skipping " << i << "-th geometry");
				continue;
			}
			// Positions are stored as three consecutive floats per frame, so frame 2 starts at
			// element 6.
			const float* p = position + 3 * size_t(i);
			geometry.m_angles.push_back(-double(angle[i]));
			// The first two axes are exchanged and signs change: a position (1, 2, 3) becomes the
			// offset (-2, 1, -3). The angle is negated as well, so 30 is stored as -30.
			geometry.m_offsets.emplace_back(-double(p[1]), double(p[0]), -double(p[2]));
		}
		return true;
	}
}
