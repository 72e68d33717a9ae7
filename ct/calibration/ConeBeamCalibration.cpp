#include "ct/calibration/ConeBeamCalibration.h"

#include "ct/calibration/PhantomFiles.h"
#include "ct/calibration/TrackPairing.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/TemporaryFile.h"
#include "host/core/LogAndRefuse.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		/// What a number setting of the calibration may hold, as its description states it: the ends of its
		/// range (NaN for an open end), whether it is a whole number, and a line on what it means where the
		/// range alone does not say it (an end that is not taken, a meaning carried by a sign or by 0).
		struct NumberRange
		{
			const char* key;
			double min;
			double max;
			bool whole;
			bool aboveMin; // the minimum itself is not taken
			const char* description;
		};

		constexpr double kOpen = std::numeric_limits<double>::quiet_NaN();

		const std::vector<NumberRange>& numberRanges()
		{
			static const std::vector<NumberRange> ranges = {
				{"pixelSize", 0.0, kOpen, false, true, "The detector's pixel size in the phantom's length unit; above 0."},
				{"fixedSrcPatDist", 0.0, kOpen, false, false,
				 "The source-patient distance the device fit holds fixed; 0 leaves it free."},
				{"pointExtractionRadThreshold", 0.0, kOpen, false, false,
				 "A point whose radius is above this factor times its track's mean radius is removed."},
				{"pointExtractionMinDiameter", 0.0, kOpen, false, false,
				 "The smallest marker diameter in pixels; at most the largest (\"pointExtractionMaxDiameter\")."},
				{"pointExtractionMaxDiameter", 0.0, kOpen, false, true,
				 "The largest marker diameter in pixels; above 0 and at least the smallest (\"pointExtractionMinDiameter\")."},
				{"pointExtractionGradientThreshold", 0.0, 1.0, false, false,
				 "Gradients at or below this fraction of the frame's gradient range count as flat."},
				{"pointExtractionIsoThreshold", 0.0, 1.0, false, false,
				 "The contour level on the difference image, from 0 (the darkest marker) to 1 (the background)."},
				{"pointExtractionMinTrackLength", 1.0, kOpen, true, false, nullptr},
				{"pointExtractionMatchingThreshold", 0.0, kOpen, true, false,
				 "The largest distance in pixels between the points of one track in frames that follow each other."},
				{"pointExtractionPointTolerance", 0.0, kOpen, true, false, "The largest gap, in frames, within a track."},
				{"pointExtractionPointContrast", kOpen, kOpen, false, false,
				 "The brightness the ring around a marker needs, relative to the marker; 0 or less switches the test off."},
				{"deletedPointsMaxDist", 0.0, kOpen, false, false, nullptr},
				{"duplicatePointsMaxDist", 0.0, kOpen, false, false, nullptr},
				{"phantomSpheres", 1.0, double(PhantomFiles::kMaxMarkers), true, false,
				 "Markers per helix; a double helix has twice as many, at most 9999 in all."},
				{"phantomDeltaHeight", kOpen, kOpen, false, false,
				 "The height step from one marker to the next; its sign says the direction along the axis."},
				{"phantomDeltaAngle", kOpen, kOpen, false, false,
				 "The angle step in degrees from one marker to the next; its sign says the direction of the turn."},
				{"phantomDiameter", 0.0, kOpen, false, true, "The helix diameter in the phantom's length unit; above 0."},
			};
			return ranges;
		}

		const char* const kSwitches[] = {"optimizePoints",
										 "fitDeviceParameters",
										 "alignMatricesToDeviceParameters",
										 "optimizeDeviceParameters",
										 "pointExtractionContrastEnhancement",
										 "pointExtractionJoinTracks",
										 "pointExtractionCheckConvexity",
										 "contrastEnhancement",
										 "completeTracksWithMirrorPoints",
										 "phantomDoubleHelix",
										 "circularPhantom"};

		std::string printedEnd(double end)
		{
			std::ostringstream text;
			text.imbue(std::locale::classic());
			text << end;
			return text.str();
		}

		/// Why the given number is none of the setting's values; empty when it is one.
		std::string rangeProblem(const NumberRange& r, double v)
		{
			const bool belowMin = !std::isnan(r.min) && (r.aboveMin ? !(v > r.min) : !(v >= r.min));
			if (!std::isfinite(v) || belowMin || (!std::isnan(r.max) && !(v <= r.max)))
				return std::string("\"") + r.key + "\" must be a finite number" +
					   (std::isnan(r.min) ? "" : std::string(r.aboveMin ? " above " : " of at least ") + printedEnd(r.min)) +
					   (std::isnan(r.max) ? "" : " and at most " + printedEnd(r.max)) + ", not " + printedEnd(v);
			return {};
		}

		/// Reads a number setting of the calibration into `member` when the key is there and its value lies
		/// in the setting's range; otherwise the member keeps its value and the reason is logged.
		template <typename T>
		void readRanged(const Properties& p, const std::string& key, T& member)
		{
			T value = member;
			if (!p.param(key, value))
				return;
			const auto r = std::find_if(numberRanges().begin(), numberRanges().end(), [&](const NumberRange& n) { return key == n.key; });
			if (r != numberRanges().end())
				if (const std::string problem = rangeProblem(*r, double(value)); !problem.empty())
				{
					LOG_ERROR(ConeBeamCalibration::kCategory, problem << "; it stays " << member << ".");
					return;
				}
			member = value;
		}

		/// States the ranges, whole numbers and switches in the written settings.
		void describeSettings(Properties& p)
		{
			for (const NumberRange& r : numberRanges())
			{
				if (!p.contains(r.key))
					continue;
				Properties::Attributes attributes;
				// An end that is not taken itself is said in the description only: a stated end is a value.
				if (!std::isnan(r.min) && !r.aboveMin)
					attributes.emplace_back("min", printedEnd(r.min));
				if (!std::isnan(r.max))
					attributes.emplace_back("max", printedEnd(r.max));
				if (r.description)
					attributes.emplace_back("description", r.description);
				if (!attributes.empty())
					p.setParamAttributes(r.key, attributes);
				if (r.whole)
					p.setParamType(r.key, PropertiesDetail::TypeInt);
			}
			for (const char* key : kSwitches)
				if (p.contains(key))
					p.setParamType(key, PropertiesDetail::TypeBool);
		}
	}

	ConeBeamCalibration::ConeBeamCalibration(SharedImageSet* coneBeamData)
		: m_coneBeamData(coneBeamData)
	{
		reset();
		if (m_coneBeamData && m_coneBeamData->size() > 0)
		{
			m_numFrames = m_coneBeamData->size();
			const ImageDescriptor& descriptor = m_coneBeamData->getShared(0)->descriptor();
			m_imageWidth = descriptor.width;
			m_imageHeight = descriptor.height;
			m_imagePoints.resize(m_numFrames);
		}
	}

	ConeBeamCalibration::~ConeBeamCalibration() = default;

	bool ConeBeamCalibration::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::ImageSet, Data::XRay);
		if (!set || !Utils::isConeBeamData(*set))
			return false;
		// Without an unattenuated intensity the projections cannot be told apart from line integrals;
		// NaN counts as given.
		if (ConeBeamMetadata::get(*set).i0() == 0.0)
			return false;
		if (algorithm)
			*algorithm = new ConeBeamCalibration(set);
		return true;
	}

	void ConeBeamCalibration::reset()
	{
		m_optimizeDeviceParameters = false;
		m_optimizePhantomPoints = true;
		m_fixPrincipalPoint = false;
		m_flipImagePointsX = false;
		m_flipImagePointsY = false;
		m_alignResultWithPhantomPoints = true;
		m_determineScaleFromCylinder = false;
		m_initialPosesSet = false;
		m_computeCorrespondingDeviceParameters = false;

		m_verbosity = 0;
		m_initialKSet = false;
		m_cylinderDiameter = 0.0;
		m_parameterMaskSet = false;
		m_deviceParametersFixedSourcePatientDistance = 0.0;

		m_imagePoints.clear();
		m_imagePoints.resize(m_numFrames);

		m_X.clear();
		m_phantomPoints.clear();
		m_R.clear();
		m_t.clear();
		m_deviceParameters = Vision::DeviceParameters();
	}

	void ConeBeamCalibration::configure(const Properties* p)
	{
		if (!p)
			return;

		readRanged(*p, "pixelSize", m_pixelSize);
		readRanged(*p, "fixedSrcPatDist", m_deviceParametersFixedSourcePatientDistance);
		p->param("optimizePoints", m_optimizePhantomPoints);
		p->param("fitDeviceParameters", m_computeCorrespondingDeviceParameters);
		p->param("alignMatricesToDeviceParameters", m_alignMatricesToDeviceParameters);
		p->param("optimizeDeviceParameters", m_optimizeDeviceParameters);

		PointExtractionParams& e = m_pointExtractionParams;
		readRanged(*p, "pointExtractionRadThreshold", e.radThreshold);
		readRanged(*p, "pointExtractionMinDiameter", e.minDiameter);
		readRanged(*p, "pointExtractionMaxDiameter", e.maxDiameter);
		readRanged(*p, "pointExtractionGradientThreshold", e.gradientThreshold);
		readRanged(*p, "pointExtractionIsoThreshold", e.isoThreshold);
		readRanged(*p, "pointExtractionMinTrackLength", e.minTrackLength);
		readRanged(*p, "pointExtractionMatchingThreshold", e.matchingThreshold);
		readRanged(*p, "pointExtractionPointTolerance", e.pointTolerance);
		p->param("pointExtractionContrastEnhancement", e.contrastEnhancement);
		p->param("pointExtractionJoinTracks", e.joinTracks);
		p->param("pointExtractionCheckConvexity", e.checkConvexity);
		readRanged(*p, "pointExtractionPointContrast", e.pointContrast);
		p->param("completeTracksWithMirrorPoints", e.completeTracksWithMirrorPoints);
		readRanged(*p, "deletedPointsMaxDist", e.deletedPointsMaxDist);
		readRanged(*p, "duplicatePointsMaxDist", e.duplicatePointsMaxDist);

		// A file that does not read leaves the lists as they were, and with them the name of the file
		// they came from.
		std::string pointsFile;
		if (p->param("pointsFile", pointsFile) && loadImagePoints(pointsFile))
			m_pointsFile = pointsFile;

		// A readable phantom file wins over the helix keys; otherwise the helix is built from the keys
		// on top of the default description (not the current one).
		std::string phantomFile;
		const bool fromFile = p->param("phantomFile", phantomFile) && setPhantom(phantomFile);
		if (!fromFile)
		{
			Phantom description;
			readRanged(*p, "phantomSpheres", description.numSpheres);
			readRanged(*p, "phantomDeltaHeight", description.deltaHeight);
			readRanged(*p, "phantomDeltaAngle", description.deltaAngle);
			readRanged(*p, "phantomDiameter", description.diameter);
			p->param("phantomDoubleHelix", description.doubleHelix);
			p->param("circularPhantom", description.circular);
			setPhantom(description);
		}

		p->param("outputFolder", m_outputFolder);
		const Filesystem::Path folder(m_outputFolder);
		if (folder.isRelative())
			m_outputFolder = folder.makeAbsolute().string();
	}

	std::optional<AlgorithmInputChecks::Misfit> ConeBeamCalibration::settingConflict() const
	{
		const PointExtractionParams& e = m_pointExtractionParams;
		if (e.minDiameter <= e.maxDiameter)
			return std::nullopt;
		return Misfit{"pointExtractionMinDiameter", "the smallest marker diameter " + printedEnd(e.minDiameter) +
														" lies above the largest, \"pointExtractionMaxDiameter\" " + printedEnd(e.maxDiameter)};
	}

	void ConeBeamCalibration::configuration(Properties* p) const
	{
		if (!p)
			return;

		p->setParam("pixelSize", m_pixelSize);
		p->setParam("fixedSrcPatDist", m_deviceParametersFixedSourcePatientDistance);
		p->setParam("optimizePoints", m_optimizePhantomPoints);
		p->setParam("fitDeviceParameters", m_computeCorrespondingDeviceParameters);
		p->setParam("alignMatricesToDeviceParameters", m_alignMatricesToDeviceParameters);

		const PointExtractionParams& e = m_pointExtractionParams;
		p->setParam("pointExtractionRadThreshold", e.radThreshold);
		p->setParam("pointExtractionMinDiameter", e.minDiameter);
		p->setParam("pointExtractionMaxDiameter", e.maxDiameter);
		p->setParam("pointExtractionGradientThreshold", e.gradientThreshold);
		p->setParam("pointExtractionIsoThreshold", e.isoThreshold);
		p->setParam("pointExtractionMinTrackLength", e.minTrackLength);
		p->setParam("pointExtractionMatchingThreshold", e.matchingThreshold);
		p->setParam("pointExtractionContrastEnhancement", e.contrastEnhancement);
		p->setParam("pointExtractionPointTolerance", e.pointTolerance);
		p->setParam("pointExtractionPointContrast", e.pointContrast);
		p->setParam("pointExtractionJoinTracks", e.joinTracks);
		p->setParam("pointExtractionCheckConvexity", e.checkConvexity);
		// Older settings files name the switch without its prefix; it is written for them, never read.
		p->setParam("contrastEnhancement", e.contrastEnhancement);
		p->setParam("completeTracksWithMirrorPoints", e.completeTracksWithMirrorPoints);
		p->setParam("deletedPointsMaxDist", e.deletedPointsMaxDist);
		p->setParam("duplicatePointsMaxDist", e.duplicatePointsMaxDist);

		if (!m_pointsFile.empty())
			p->setParam("pointsFile", m_pointsFile);
		if (m_phantom.fromFile)
			p->setParam("phantomFile", m_phantomFile);
		else
		{
			// The description counts markers per helix while the installed phantom holds their total:
			// a double helix is written with half its markers so that configure builds the same one.
			const int perHelix = m_phantom.doubleHelix ? m_phantom.numSpheres / 2 : m_phantom.numSpheres;
			p->setParam("phantomSpheres", perHelix);
			p->setParam("phantomDeltaHeight", m_phantom.deltaHeight);
			p->setParam("phantomDeltaAngle", m_phantom.deltaAngle);
			p->setParam("phantomDiameter", m_phantom.diameter);
			p->setParam("phantomDoubleHelix", m_phantom.doubleHelix);
			p->setParam("circularPhantom", m_phantom.circular);
		}
		p->setParam("outputFolder", m_outputFolder);
		describeSettings(*p);
	}

	void ConeBeamCalibration::compute()
	{
		setStatus(Running);

		// Track ids are counted in 64 bits: a loaded file may hold the largest int as an id.
		long long numTracks = 0;
		size_t numPoints = 0;
		for (const auto& list : m_imagePoints)
			for (const PointInfo& p : list)
			{
				++numPoints;
				numTracks = std::max(numTracks, static_cast<long long>(p.trackId) + 1);
			}

		// Lists that hold points (loaded or set by hand) are used as they are.
		if (m_imagePoints.empty() || numPoints == 0)
		{
			if (!extractPoints(-1))
			{
				setStatus(Cancelled);
				return;
			}
			numTracks = trackPoints();
		}

		if (!m_outputFolder.empty())
		{
			const Filesystem::Path folder(m_outputFolder);
			saveImagePoints((folder / "points.txt").string());
			savePhantom((folder / "phantom.txt").string());
		}

		if (numTracks != m_phantom.numSpheres && !pairTracksWithMarkers(numTracks))
		{
			setStatus(InvalidInput);
			return;
		}
		if (!run(progress()))
		{
			setStatus(progress() && progress()->wasCanceled() ? Cancelled : Failure);
			return;
		}
		if (!m_outputFolder.empty() && !saveCalibration(m_outputFolder))
		{
			setStatus(Failure);
			return;
		}
		setStatus(Success);
	}

	bool ConeBeamCalibration::pairTracksWithMarkers(long long numTracks)
	{
		std::ostringstream text;
		text << "Cannot run calibration. Number of tracks ( " << numTracks << ") and beads (" << m_phantom.numSpheres
			 << ") does not match.";
		detail::TrackPairing pairing;
		std::string why;
		const detail::PointMirroring mirroring{m_flipImagePointsX, m_flipImagePointsY, m_imageWidth, m_imageHeight};
		if (int(m_phantomPoints.size()) != m_phantom.numSpheres ||
			!detail::pairTracksWithMarkers(m_imagePoints, m_phantomPoints, mirroring, pairing, why))
		{
			LOG_ERROR(ConeBeamCalibration::kCategory, text.str());
			// The reason is told whatever stage the pairing stopped at: a frame holding two points of one
			// track is found before the tracks are even counted.
			if (!why.empty())
				LOG_ERROR(ConeBeamCalibration::kCategory, "The tracks could not be paired with the phantom's markers: " + why + ".");
			return false;
		}
		// Pieces of a marker the tracking could not join each take the marker they reproject onto; what
		// fits no marker is left out rather than averaged in.
		LOG_WARN(kCategory, pairing.tracks << " tracks for " << m_phantom.numSpheres << " markers: the tracks were paired with "
										   << pairing.pairedMarkers << " markers by where they reproject; "
										   << pairing.leftOutTracks << " tracks (" << pairing.leftOutObservations
										   << " observations) fit no marker and are left out.");
		return true;
	}

	void ConeBeamCalibration::sortPoints() { PhantomFiles::sortByTrack(m_imagePoints); }

	void ConeBeamCalibration::imagePoints(std::vector<std::vector<PointInfo>>& points) const
	{
		if (&points != &m_imagePoints)
			points = m_imagePoints;
	}

	void ConeBeamCalibration::imagePoints(int frame, std::vector<PointInfo>& points) const
	{
		if (frame < 0 || frame >= int(m_imagePoints.size()))
		{
			LOG_ERROR(ConeBeamCalibration::kCategory, "Invalid value of parameter image in imagePoints");
			return;
		}
		points = m_imagePoints[frame];
	}

	void ConeBeamCalibration::setImagePoints(const std::vector<std::vector<PointInfo>>& points)
	{
		if (&points != &m_imagePoints)
			m_imagePoints = points;
	}

	void ConeBeamCalibration::setImagePoints(int frame, const std::vector<PointInfo>& points)
	{
		if (frame < 0 || frame >= int(m_imagePoints.size()))
		{
			LOG_ERROR(ConeBeamCalibration::kCategory, "Invalid value of parameter image in setImagePoints");
			return;
		}
		// A copy first: the argument may be one of the lists themselves.
		std::vector<PointInfo> copy = points;
		m_imagePoints[frame] = std::move(copy);
	}

	bool ConeBeamCalibration::setInitialPoses(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
											  const std::vector<Eigen::Vector3d>& t)
	{
		if (int(R.size()) != m_numFrames || int(t.size()) != m_numFrames)
			return false;
		m_K = K;
		m_R = R;
		m_t = t;
		m_initialPosesSet = true;
		return true;
	}

	void ConeBeamCalibration::getResults(Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R,
										 std::vector<Eigen::Vector3d>& t, std::vector<Eigen::Vector3d>& X,
										 double& error) const
	{
		K = m_K;
		if (&R != &m_R)
			R = m_R;
		if (&t != &m_t)
			t = m_t;
		if (&X != &m_X)
			X = m_X;
		error = m_meanReprojectionError;
	}
}

// Phantom and point files.
namespace Ostrelan::CT
{
	namespace
	{
		/// The savers write next to the results: the output folder is made first when it is missing
		/// (whatever folder the file itself lies in). A failure is logged and the save goes on.
		void prepareOutputFolder(const std::string& outputFolder, const char* errorText)
		{
			if (outputFolder.empty())
				return;
			const Filesystem::Directory folder{Filesystem::Path(outputFolder)};
			if (folder.exists())
				return;
			Log::log(Log::INFO, ConeBeamCalibration::kCategory, "Creating directory " + outputFolder);
			if (!folder.createRecursive())
				LOG_ERROR(ConeBeamCalibration::kCategory, errorText);
		}
	}

	bool ConeBeamCalibration::setPhantom(const Phantom& phantom)
	{
		if (phantom.numSpheres < 1)
			return logAndRefuse(false, kCategory, "The phantom needs at least one marker (" + std::to_string(phantom.numSpheres) + " given).");
		// No more markers than a phantom file may hold, so that every installed phantom saves and reads
		// back (and a settings value cannot ask for billions of markers).
		const long long total = (phantom.doubleHelix ? 2LL : 1LL) * phantom.numSpheres;
		if (total > PhantomFiles::kMaxMarkers)
			return logAndRefuse(false, kCategory, "The phantom would have " + std::to_string(total) + " markers; at most " +
														 std::to_string(PhantomFiles::kMaxMarkers) + " are possible.");
		if (!std::isfinite(phantom.diameter) || !(phantom.diameter > 0.0))
			return logAndRefuse(false, kCategory, "The phantom's diameter must be a positive number.");
		// A non-finite step would put every marker after the first at an undefined or infinite place.
		if (!std::isfinite(phantom.deltaHeight) || !std::isfinite(phantom.deltaAngle))
			return logAndRefuse(false, kCategory, "The phantom's height and angle steps must be finite numbers.");
		std::vector<Eigen::Vector3d> markers = PhantomFiles::helixMarkers(phantom);
		m_phantom = phantom;
		m_phantom.fromFile = false;
		m_phantom.numSpheres = int(markers.size());
		setPhantomPoints(markers, false);
		return true;
	}

	bool ConeBeamCalibration::setPhantom(const std::string& path)
	{
		std::vector<Eigen::Vector3d> markers;
		if (!PhantomFiles::readPhantom(path, markers))
			return false;
		m_phantom.fromFile = true;
		m_phantom.numSpheres = int(markers.size());
		m_phantomFile = path;
		setPhantomPoints(markers, false);
		return true;
	}

	void ConeBeamCalibration::setPhantomPoints(const std::vector<Eigen::Vector3d>& points, bool center)
	{
		Log::log(Log::DEBUG, kCategory, "Set new phantom points");
		if (&points != &m_phantomPoints)
			m_phantomPoints = points;
		if (center && !m_phantomPoints.empty())
		{
			Eigen::Vector3d mean = Eigen::Vector3d::Zero();
			for (const Eigen::Vector3d& p : m_phantomPoints)
				mean += p;
			mean /= double(m_phantomPoints.size());
			for (Eigen::Vector3d& p : m_phantomPoints)
				p -= mean;
		}
	}

	namespace
	{
		/// Logs why a file could not be written (a folder in the path that is a file, no permission, a full
		/// disk) and returns false.
		bool refuseToWrite(const std::string& what, const std::string& path, const std::string& reason)
		{
			LOG_ERROR(ConeBeamCalibration::kCategory, "Cannot write " + what + " to \"" + path + "\": " + reason);
			return false;
		}
	}

	bool ConeBeamCalibration::savePhantom(const std::string& path) const
	{
		prepareOutputFolder(m_outputFolder, "Error creating directory for saving phantom");
		const std::string problem = Filesystem::writeWholeFile(path, [this](std::ostream& out) {
			PhantomFiles::writePhantom(out, m_phantomPoints);
			return true;
		});
		return problem.empty() || refuseToWrite("the phantom", path, problem);
	}

	bool ConeBeamCalibration::saveImagePoints(const std::string& path)
	{
		prepareOutputFolder(m_outputFolder, "Error creating directory for calibration results");
		Log::log(Log::INFO, kCategory, "Saving points to filename" + path);
		sortPoints();
		const std::string problem = Filesystem::writeWholeFile(path, [this](std::ostream& out) {
			PhantomFiles::writePoints(out, m_imagePoints);
			return true;
		});
		return problem.empty() || refuseToWrite("the image points", path, problem);
	}

	bool ConeBeamCalibration::loadImagePoints(const std::string& path)
	{
		// The lists are replaced only by a file that reads completely: a refused file keeps the points the
		// user has (perhaps edited by hand).
		std::vector<std::vector<PointInfo>> lists;
		if (!PhantomFiles::readPoints(path, lists))
			return false;
		m_imagePoints = std::move(lists);
		sortPoints();
		return true;
	}
}
