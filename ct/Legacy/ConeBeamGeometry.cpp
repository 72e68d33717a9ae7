/*
 * Builds the 4 x 4 projection of each frame of a cone-beam scan and moves such matrices to and
 * from text files. matrix() multiplies a projection, either stored or computed by frustum(), by
 * modelMatrix(), which stacks the base pose, optional frame motion, the frame's own iso matrix and
 * the shared iso matrix. Stored lists count only while m_useMatrices is set and only for frames
 * they reach; other frames fall back to the scalar parameters in m_pars. Loaders parse and check
 * into local variables and change members last, so a refused file leaves the geometry as it was.
 * Lengths share one unit, angles in m_pars are degrees.
 */
#include "ct/Legacy/ConeBeamGeometry.h"

#include "ct/Legacy/IniFile.h"
#include "ct/Legacy/MatrixText.h"
#include "ct/Legacy/Vision.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/TemporaryFile.h"
#include "host/core/Properties.h"
#include "host/core/String.h"
#include "host/core/TextFile.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamGeometryCategory = "CT.ConeBeamGeometry";
		/// A matrix file holds up to sixteen numbers per frame: far below this for any scan.
		constexpr std::uint64_t kMaxMatrixFileBytes = 256u << 20;

		using Par = ConeBeamGeometry::Par;
		using enum ConeBeamGeometry::Par;

		// Settings keys of the parameters, in the order in which they are written.
		const std::pair<const char*, Par> kParKeys[] = {
			{"sourceDetDistance", SourceDetDistance}, {"sourcePatDistance", SourcePatDistance},
			{"detSizeX", DetSizeX},                   {"detSizeY", DetSizeY},
			{"detOffsetX", DetOffsetX},               {"detRotation", DetRotation},
			{"detShearX", DetShearX},                 {"detShearY", DetShearY},
			{"reconSize", ReconSize},                 {"reconOffsetX", ReconOffsetX},
			{"reconOffsetY", ReconOffsetY},           {"reconOffsetZ", ReconOffsetZ},
			{"reconRotX", ReconRotX},                 {"reconRotY", ReconRotY},
			{"angleStart", AngleStart}};

		Eigen::Matrix4d rotationZ(double angleRadians) { return Pose::rotation(Eigen::Vector3d::UnitZ(), angleRadians); }

		// A centre within 1e-12 of zero in all three components counts as no centre, which spares
		// isoMatrix() and setIsoMatrix() two translations. Both must use this same test, or one
		// would not invert the other. A NaN component compares false and so does not count as a
		// centre.
		bool usesRotationCentre(const Eigen::Vector3d& q) { return (q.array().abs() > 1e-12).any(); }

		/// The numbers of an INI tracker file that place the camera.
		struct IniTracker
		{
			Eigen::Matrix4d detectorToMatrices; ///< detector coordinates (centre origin, z = 0, mm) to the matrices' ones
			// Given in detector coordinates, like the detector corners; it has to go through
			// detectorToMatrices before it can be combined with stored matrices.
			Eigen::Vector3d focalPoint;
			double pixelSize = 0.0;
		};

		// Fills the tracker only after the last check has passed, so on false the caller's tracker
		// is unchanged and the reason has been logged.
		bool readIniTracker(const std::string& path, int width, int height, IniTracker& tracker)
		{
			std::map<std::string, std::string> values;
			std::string error;
			std::vector<double> a, b, focal, pixel;
			if (!IniFile::readTopLevelValues(path, values, error))
			{
				LOG_ERROR(kConeBeamGeometryCategory, error);
				return false;
			}
			// The chain stops at the first value that fails, so error names that one and the later
			// vectors may still be empty. The indexing further down relies on the counts demanded
			// here: 16, 16, 3 and 1.
			if (!IniFile::numbers(values, "CArmTrackerToCamTrafo", 16, false, a, error) ||
				!IniFile::numbers(values, "CArmTrackerToImageTrafo", 16, false, b, error) ||
				!IniFile::numbers(values, "FocalPoint", 3, true, focal, error) ||
				!IniFile::numbers(values, "SensorPixelSize", 1, true, pixel, error))
			{
				LOG_ERROR(kConeBeamGeometryCategory, "Invalid ini geometry file " << path << ": " << error << ".");
				return false;
			}
			const double ps = pixel[0];
			// Written as a negated comparison so that a NaN pixel size is refused as well; ps <= 0
			// would let it through.
			if (!(ps > 0.0) || width <= 0 || height <= 0)
			{
				LOG_ERROR(kConeBeamGeometryCategory, "Invalid ini geometry file " << path << ": pixel size " << ps << " for an image of "
																  << width << " x " << height << " pixels.");
				return false;
			}
			const Eigen::Matrix4d A = IniFile::columnMajorMatrix(a), B = IniFile::columnMajorMatrix(b);
			// One decomposition serves both the singularity test and the inverse, so the matrix
			// that is inverted is exactly the one that was tested.
			Eigen::FullPivLU<Eigen::Matrix4d> lu(B);
			if (!lu.isInvertible())
			{
				LOG_ERROR(kConeBeamGeometryCategory, "Invalid ini geometry file " << path << ": \"CArmTrackerToImageTrafo\" is singular.");
				return false;
			}
			// Read from right to left: the inverse of B leads from detector coordinates back to
			// the frame A and B have in common, and A leads from there to the coordinates of the
			// stored matrices.
			tracker.detectorToMatrices = A * lu.inverse();
			tracker.focalPoint = Eigen::Vector3d(focal[0], focal[1], focal[2]);
			tracker.pixelSize = ps;
			return true;
		}

		// A missing file passes the first test on purpose of its wording: it then fails to open
		// and gets the short message without a cause. On true the stream is open at its start and
		// the caller owns it.
		bool openMatrixFile(const std::string& path, std::ifstream& in)
		{
			// A matrix file holds a few numbers per frame: a device, a pipe or a file far larger is refused unread.
			if (const std::string problem = TextFile::problem(path, kMaxMatrixFileBytes); !problem.empty() && problem != "no such file")
			{
				LOG_ERROR(kConeBeamGeometryCategory, "Could not open " << path << ": " << problem);
				return false;
			}
			in = Filesystem::File(Filesystem::Path(path)).openForReading();
			if (!in)
			{
				LOG_ERROR(kConeBeamGeometryCategory, "Could not open " << path);
				return false;
			}
			return true;
		}

		// Consumes and closes the stream, then cuts the flat list of numbers into matrices: 12
		// numbers each (3 x 4) for OpenCV, 16 each (4 x 4) otherwise. A 3 x 4 matrix has no
		// inverse, so the test of its left block waits until toComputerVisionMatrices().
		bool readMatrices(std::ifstream& in, const std::string& path, ConeBeamGeometry::MatrixSerializationFormat format,
						  std::vector<Eigen::MatrixXd>& matrices)
		{
			std::vector<double> numbers;
			std::string error;
			const bool read = MatrixText::readNumbers(in, numbers, error);
			in.close();
			if (!read)
			{
				LOG_ERROR(kConeBeamGeometryCategory, "I/O error occurred: " << error);
				return false;
			}
			// Matrices with non-finite numbers, singular iso or OpenGL matrices and OpenCV matrices without an
			// invertible left 3 x 3 block describe no geometry: the whole file is refused.
			const bool openCv = format == ConeBeamGeometry::OpenCV;
			if (!MatrixText::toMatrices(numbers, openCv ? 3 : 4, 4, !openCv, matrices, error))
			{
				LOG_ERROR(kConeBeamGeometryCategory, "Invalid matrix file " << path << ": " << error << "; nothing was loaded.");
				return false;
			}
			return true;
		}

		/// The computer-vision form of every matrix; an OpenGL file's own matrices also go to `gl`.
		bool toComputerVisionMatrices(const std::vector<Eigen::MatrixXd>& matrices, const std::string& path, int width, int height,
									  ConeBeamGeometry::MatrixSerializationFormat format,
									  std::vector<ProjectiveGeometry::Matrix3x4d>& cv, std::vector<Eigen::Matrix4d>& gl)
		{
			// Entry i belongs to matrix i of the file and so to frame i; the later steps rely on
			// this shared index.
			cv.resize(matrices.size());
			for (size_t i = 0; i < matrices.size(); ++i)
			{
				if (format == ConeBeamGeometry::OpenCV)
				{
					cv[i] = matrices[i];
					if (!Eigen::FullPivLU<Eigen::Matrix3d>(cv[i].leftCols<3>()).isInvertible())
					{
						LOG_ERROR(kConeBeamGeometryCategory, "Invalid matrix file " << path << ": matrix " << i
																	<< " is no projection (its left 3 x 3 block is singular); nothing was loaded.");
						return false;
					}
					// Nothing goes into gl for OpenCV input. An empty gl is how splitIntoOpenGl()
					// and adoptProjectionGeometry() recognise that there are no original OpenGL
					// numbers to preserve.
					continue;
				}
				gl.push_back(matrices[i]);
				ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(gl.back(), width, height, cv[i]);
			}
			return true;
		}

		/// Each camera as OpenGL projection and model-view between the planes near and far; an OpenGL file's
		/// own matrix (in `gl`) keeps its numbers, split into the two.
		bool splitIntoOpenGl(const std::vector<ProjectiveGeometry::Matrix3x4d>& cv, const std::vector<Eigen::Matrix4d>& gl,
							 const std::string& path, int width, int height, double near, double far,
							 std::vector<Eigen::Matrix4d>& projections, std::vector<Eigen::Matrix4d>& modelViews)
		{
			// Results are assigned by index, so projections and modelViews must already have the
			// length of cv. A failure part way leaves them half filled, which does no harm as the
			// caller then drops them.
			for (size_t i = 0; i < cv.size(); ++i)
			{
				Eigen::Matrix3d K, R;
				Eigen::Vector3d t;
				if (!ProjectiveGeometry::decomposeProjectionMatrix(cv[i], K, R, t, true))
				{
					LOG_ERROR(kConeBeamGeometryCategory, "Matrix " << i << " of " << path << " is not a projection matrix.");
					return false;
				}
				// The planes near and far shape the depth rows of the projection for OpenCV input.
				// With OpenGL input the projection computed here is replaced below and just the
				// model-view is kept, so the file's own depth range survives.
				ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, near, far,
																				  projections[i], modelViews[i], false);
				// The file's own OpenGL matrix, split into projection and model-view (the product reproduces it
				// up to rounding; the exact numbers are kept by the caller).
				if (!gl.empty())
					projections[i] = gl[i] * modelViews[i].inverse();
			}
			return true;
		}
	}

	// parName() hands these out by index, and the size 17 is repeated there and in numPars(); a
	// new parameter means changing all three places together.
	const char* const ConeBeamGeometry::m_parNames[17] = {"Source-Detector Distance",
														  "Source-Patient Distance",
														  "Detector Size X",
														  "Detector Size Y",
														  "Detector Offset",
														  "Detector Rotation",
														  "Detector Shear X",
														  "Detector Shear Y",
														  "Reconstruction Size",
														  "Reconstruction Offset X",
														  "Reconstruction Offset Y",
														  "Reconstruction Offset Z",
														  "Reconstruction Rotation X",
														  "Reconstruction Rotation Y",
														  "Start Angle",
														  "Angle Range",
														  "Tilt Angle"};

	ConeBeamGeometry::ConeBeamGeometry() = default;
	ConeBeamGeometry::ConeBeamGeometry(const ConeBeamGeometry& other) = default;

	// Passing other to the base by std::move touches its Configurable part alone, so the members
	// read afterwards are still intact. The frame parameters are copied, not moved:
	// ConeBeamFramePars declares its own copy operations and destructor and therefore has no move.
	// The source keeps its frame motion, flags and scalars and loses just its lists.
	ConeBeamGeometry::ConeBeamGeometry(ConeBeamGeometry&& other)
		: Configurable(std::move(other))
		, m_pars(other.m_pars)
		, m_projMatrices(std::move(other.m_projMatrices))
		, m_modelViewMatrices(std::move(other.m_modelViewMatrices))
		, m_frameIsoMatrices(std::move(other.m_frameIsoMatrices))
		, m_useMatrices(other.m_useMatrices)
		, m_frameRecords(std::move(other.m_frameRecords))
		, m_angles(std::move(other.m_angles))
		, m_offsets(std::move(other.m_offsets))
		, m_isoMatRotCtr(other.m_isoMatRotCtr)
		, m_framePars(other.m_framePars)
		, m_useFrameMotion(other.m_useFrameMotion)
		, m_useFanBeam(other.m_useFanBeam)
		, m_loadedGlMatrices(std::move(other.m_loadedGlMatrices))
	{
		// A moved-from vector is only "valid but unspecified": make the source's lists empty for certain.
		other.m_loadedGlMatrices.clear();
		other.m_projMatrices.clear();
		other.m_modelViewMatrices.clear();
		other.m_frameIsoMatrices.clear();
		other.m_frameRecords.clear();
		other.m_angles.clear();
		other.m_offsets.clear();
	}

	// Memberwise, so the frame parameters go through ConeBeamFramePars::operator=, which is
	// documented to keep the target's use-iso flag. After an assignment the two geometries can
	// therefore still differ in that flag.
	ConeBeamGeometry& ConeBeamGeometry::operator=(const ConeBeamGeometry& other) = default;

	ConeBeamGeometry& ConeBeamGeometry::operator=(ConeBeamGeometry&& other)
	{
		// Needed for correctness, not speed: on self-assignment the clear() calls at the end would
		// empty this object's own lists.
		if (this == &other)
			return *this;
		Configurable::operator=(std::move(other));
		m_pars = other.m_pars;
		m_projMatrices = std::move(other.m_projMatrices);
		m_modelViewMatrices = std::move(other.m_modelViewMatrices);
		m_frameIsoMatrices = std::move(other.m_frameIsoMatrices);
		m_useMatrices = other.m_useMatrices;
		m_frameRecords = std::move(other.m_frameRecords);
		m_angles = std::move(other.m_angles);
		m_offsets = std::move(other.m_offsets);
		m_isoMatRotCtr = other.m_isoMatRotCtr;
		m_framePars = other.m_framePars;
		m_useFrameMotion = other.m_useFrameMotion;
		m_useFanBeam = other.m_useFanBeam;
		m_loadedGlMatrices = std::move(other.m_loadedGlMatrices);
		other.m_loadedGlMatrices.clear();
		other.m_projMatrices.clear();
		other.m_modelViewMatrices.clear();
		other.m_frameIsoMatrices.clear();
		other.m_frameRecords.clear();
		other.m_angles.clear();
		other.m_offsets.clear();
		return *this;
	}

	ConeBeamGeometry::~ConeBeamGeometry() = default;

	// ---- Settings ----

	void ConeBeamGeometry::configure(const Properties* p)
	{
		if (!p)
			return;
		// A number that is not finite would spoil every matrix of the geometry, and so would a source that is
		// not in front of the detector and the patient: such a value is refused and the old one stays. A
		// geometry given by its matrices alone holds distances of 0, which read back as they are.
		auto readFinite = [&](const char* key, size_t number) {
			// Reads into a copy that starts at the current value, so m_pars is not touched until
			// the new number has been accepted.
			double value = m_pars[number];
			if (!p->param(key, value))
				return false;
			// The two distances have the extra rule of being above 0, with one way out: a value
			// equal to the present one passes. A geometry holding 0 can thus read back its own
			// saved 0, while one holding 1000 refuses it.
			const bool distance = number == SourceDetDistance || number == SourcePatDistance;
			if (!std::isfinite(value))
				LOG_ERROR(kConeBeamGeometryCategory, "\"" << key << "\" must be a finite number; it stays " << m_pars[number] << ".");
			else if (distance && !(value > 0.0) && value != m_pars[number])
				LOG_ERROR(kConeBeamGeometryCategory, "\"" << key << "\" is a distance from the source and must be above 0; it stays "
																<< m_pars[number] << ".");
			else
				m_pars[number] = value;
			// True means that the key was present, even when its value was refused. A refused
			// detRotation therefore does not bring the deprecated key below into play.
			return true;
		};
		for (const auto& [key, number] : kParKeys)
		{
			// The old key is looked up only when detRotation is absent, so the new key wins if
			// both are given. It lands in the same slot, DetRotation.
			const bool found = readFinite(key, size_t(number));
			if (number == DetRotation && !found && p->param("detOffsetY", m_pars[DetRotation]))
				LOG_WARN(kConeBeamGeometryCategory, "The deprecated detOffsetY is set. Please remove and replace with a combination of "
									"detRotation and reconOffsetZ");
		}
		p->param("isoMatRotCtr", m_isoMatRotCtr);
		// These two stand outside kParKeys because configuration() writes them after isoMatRotCtr,
		// and that table fixes the writing order. A change to their keys has to be made by hand in
		// both functions.
		readFinite("angleRange", AngleRange);
		readFinite("angleTilt", AngleTilt);
		p->param("useMatrices", m_useMatrices);
		p->param("useFanBeam", m_useFanBeam);
		p->param("offsets", m_offsets);
		p->param("angles", m_angles);
	}

	void ConeBeamGeometry::configuration(Properties* p) const
	{
		if (!p)
			return;
		for (const auto& [key, number] : kParKeys)
		{
			p->setParam(key, m_pars[size_t(number)]);
			if (number == DetSizeX || number == DetSizeY)
				p->setParamAttributes(key, "min: 1");
			if (number == SourceDetDistance || number == SourcePatDistance)
				p->setParamAttributes(key, {{"description", "A distance from the source, above 0 (a geometry given by its matrices alone "
															"holds 0); the source-patient distance is the shorter."}});
			// 0 stands for a quarter of the source-detector distance.
			if (number == ReconSize)
				p->setParamAttributes(key, "min: 0");
		}
		p->setParam("isoMatRotCtr", m_isoMatRotCtr);
		p->setParam("angleRange", m_pars[AngleRange]);
		p->setParam("angleTilt", m_pars[AngleTilt]);
		p->setParam("useMatrices", m_useMatrices);
		p->setParamType("useMatrices", PropertiesDetail::TypeBool);
		p->setParam("useFanBeam", m_useFanBeam);
		p->setParamType("useFanBeam", PropertiesDetail::TypeBool);
		p->setParam("offsets", m_offsets);
		p->setParam("angles", m_angles);
	}

	int ConeBeamGeometry::numPars() { return 17; }

	const char* ConeBeamGeometry::parName(int i) { return i >= 0 && i < 17 ? m_parNames[i] : nullptr; }

	Eigen::Vector3d ConeBeamGeometry::isoOffset() const
	{
		return Eigen::Vector3d(m_pars[ReconOffsetX], m_pars[ReconOffsetY], m_pars[ReconOffsetZ]);
	}

	void ConeBeamGeometry::setIsoOffset(const Eigen::Vector3d& offset)
	{
		m_pars[ReconOffsetX] = offset.x();
		m_pars[ReconOffsetY] = offset.y();
		m_pars[ReconOffsetZ] = offset.z();
	}

	// ---- Matrices ----

	double ConeBeamGeometry::verticalOffset(int frame) const
	{
		// Frame records are runs of 9 values, of which number 5 is the vertical offset at the
		// detector: frame 2 reads index 9 * 2 + 5 = 23 and needs at least 24 values. For a
		// negative frame this index is meaningless, which is why hasRecord tests the frame first.
		const size_t record = 9 * size_t(frame) + 5;
		const bool hasRecord = frame >= 0 && m_frameRecords.size() > record;
		// Without a record the offset follows from the tilt: 10 degrees at a source-detector
		// distance of 1000 give tan(10°) * 1000 ≈ 176.3, to which the vertical shear is added.
		const double b = hasRecord ? m_frameRecords[record] : std::tan(Pose::radians(m_pars[AngleTilt])) * m_pars[SourceDetDistance];
		return m_pars[DetShearY] + b;
	}

	double ConeBeamGeometry::frameAngle(int frame, int numFrames) const
	{
		// A stored angle wins over the even spacing, frame by frame; a list shorter than the scan
		// leaves the remaining frames to the formula below.
		if (frame >= 0 && m_angles.size() > size_t(frame))
			return m_angles[size_t(frame)];
		// Divides by the number of gaps, so the last frame lands exactly on the range: 200 degrees
		// over 5 frames give 0, 50, 100, 150, 200. A single frame has no gap and gets 0, which
		// also avoids dividing by zero.
		if (numFrames > 1)
			return frame * m_pars[AngleRange] / (numFrames - 1);
		return 0.0;
	}

	Eigen::Matrix4d ConeBeamGeometry::parametricBase(int frame, int numFrames) const
	{
		const double sdd = m_pars[SourceDetDistance], spd = m_pars[SourcePatDistance];
		// The vertical offset carried from the detector to the patient's distance by similar
		// triangles: 176.3 at 1000 becomes 105.8 at 600. The tilt branch has this scaling built
		// in, since tan * sdd * spd / sdd is tan * spd.
		const double yt = m_frameRecords.size() > 5 ? spd / sdd * m_frameRecords[5] : std::tan(Pose::radians(m_pars[AngleTilt])) * spd;
		// Acts on a point from right to left: the frame's angle, a half turn about z, a quarter
		// turn that stands the axis upright, the detector offset, the detector rotation, and last
		// minus half the shears. frustum() adds those halves back, so they cancel when no detector
		// motion comes between; changing one side alone would shift the image.
		Eigen::Matrix4d B = Pose::translation(-m_pars[DetShearX] / 2.0, -verticalOffset(frame) / 2.0, 0.0) *
							rotationZ(Pose::radians(m_pars[DetRotation])) * Pose::translation(m_pars[DetOffsetX], yt, 0.0) *
							Pose::rotation(Eigen::Vector3d(-1.0, 0.0, 0.0), std::numbers::pi / 2.0) * rotationZ(std::numbers::pi) *
							rotationZ(Pose::radians(frameAngle(frame, numFrames)));
		// Multiplied from the right, so the frame's offset moves the object before any rotation
		// and is measured in object coordinates. Frames beyond the list have no offset.
		if (frame >= 0 && m_offsets.size() > size_t(frame))
			B = B * Pose::translation(m_offsets[size_t(frame)]);
		return B;
	}

	// The order of the product is detector motion, base pose, patient motion, the frame's iso
	// matrix, the shared iso matrix, so the shared one acts first on a point. The functions that
	// strip the shared matrix with isoMatrix().inverse() on the right depend on it being last
	// here.
	Eigen::Matrix4d ConeBeamGeometry::modelMatrix(int frame, int numFrames) const
	{
		// A stored model-view replaces the base pose alone; motion and iso matrices still come on
		// top. That is why a loader whose matrices already contain them has to reset them.
		const bool stored = frame >= 0 && m_useMatrices && m_modelViewMatrices.size() > size_t(frame);
		Eigen::Matrix4d B = stored ? m_modelViewMatrices[size_t(frame)] : parametricBase(frame, numFrames);
		if (m_useFrameMotion)
			B = m_framePars.detMatrix(frame) * B * m_framePars.isoMatrix(frame);
		if (frame >= 0 && m_frameIsoMatrices.size() > size_t(frame))
			B = B * m_frameIsoMatrices[size_t(frame)];
		return B * isoMatrix();
	}

	Eigen::Matrix4d ConeBeamGeometry::frustum(int frame) const
	{
		// Example for an edge length of 250, a patient distance of 600 and a detector distance of
		// 1000: half the cube's diagonal is 216.5, so the near plane lies at 383.5 and the far
		// plane at 1000. The near plane stays in front of the source only while the patient
		// distance exceeds about 0.87 times the edge length.
		const double sdd = m_pars[SourceDetDistance], spd = m_pars[SourcePatDistance];
		const double r = m_pars[ReconSize] == 0.0 ? sdd * 0.25 : m_pars[ReconSize];
		// Near: the closest point of the sphere around the reconstruction cube; far: the detector plane.
		const double n = spd - std::sqrt(3.0) * r * 0.5;
		const double f = sdd;
		const double u = m_pars[DetShearX], v = verticalOffset(frame);
		// The detector's edges, shifted by the shears, scaled back to the near plane by n / sdd. A
		// detector 400 wide without shear gives ±200 * 0.3835 = ±76.7 in the example above.
		const double left = (u - m_pars[DetSizeX] / 2.0) * n / sdd;
		const double right = (u + m_pars[DetSizeX] / 2.0) * n / sdd;
		const double bottom = (v - m_pars[DetSizeY] / 2.0) * n / sdd;
		const double top = (v + m_pars[DetSizeY] / 2.0) * n / sdd;
		Eigen::Matrix4d F = Eigen::Matrix4d::Zero();
		// The usual OpenGL off-centre frustum: the camera looks along -z, the last row puts -z
		// into w, and depths n and f map to -1 and +1. The terms in column 2 are zero when the
		// detector is centred.
		F(0, 0) = 2.0 * n / (right - left);
		F(0, 2) = (right + left) / (right - left);
		F(1, 1) = 2.0 * n / (top - bottom);
		F(1, 2) = (top + bottom) / (top - bottom);
		F(2, 2) = -(f + n) / (f - n);
		F(2, 3) = -2.0 * f * n / (f - n);
		F(3, 2) = -1.0;
		// Moves the object the source-patient distance in front of the source and gives back the
		// half shears that parametricBase() took off.
		return F * Pose::translation(u / 2.0, v / 2.0, -spd);
	}

	Eigen::Matrix4d ConeBeamGeometry::matrix(int frame, int numFrames) const
	{
		const Eigen::Matrix4d M = modelMatrix(frame, numFrames);
		if (frame >= 0 && m_useMatrices && m_projMatrices.size() > size_t(frame))
		{
			const Eigen::Matrix4d& P = m_projMatrices[size_t(frame)];
			// While a loaded OpenGL file's split is untouched, its own numbers are the answer: the product
			// of the split rounds, and a saved file would drift in the last digits.
			if (m_loadedGlMatrices.size() > size_t(frame))
			{
				const LoadedGlMatrix& loaded = m_loadedGlMatrices[size_t(frame)];
				// The comparison is exact on purpose: any change to motion, iso matrices or the
				// stored pair alters P or M and so retires the cached numbers without separate
				// bookkeeping. A tolerance here would hide small edits to the geometry.
				if (loaded.projection == P && loaded.modelView == M)
					return loaded.matrix;
			}
			return P * M;
		}
		return frustum(frame) * M;
	}

	Eigen::Matrix4d ConeBeamGeometry::matrixWorldToNormalizedImage(int frame, int numFrames) const
	{
		Eigen::Matrix4d m = matrix(frame, numFrames);
		// Turns the vertical axis over, since OpenGL counts y upwards and images count rows
		// downwards. w is in another row, so the perspective division is unaffected.
		m.row(1) *= -1.0;
		return m;
	}

	Eigen::Matrix4d ConeBeamGeometry::isoMatrix() const
	{
		// The start angle is the z rotation of this shared matrix, not part of frameAngle(), so it
		// turns the object for stored matrices as well.
		const Eigen::Matrix4d E = Pose::eulerToMat(isoOffset(), Eigen::Vector3d(m_pars[ReconRotX], m_pars[ReconRotY], m_pars[AngleStart]));
		// The translation is applied before the rotation.
		Eigen::Matrix4d M = E;
		// Turns the translation t into R * t, so that a point x goes to R * (x + t).
		// setIsoMatrix() undoes exactly this step.
		M.block<3, 1>(0, 3) = E.block<3, 3>(0, 0) * E.block<3, 1>(0, 3);
		// Moves the centre to the origin, applies the matrix and moves back, so with zero offsets
		// the centre itself stays fixed.
		if (usesRotationCentre(m_isoMatRotCtr))
			M = Pose::translation(m_isoMatRotCtr) * M * Pose::translation(-m_isoMatRotCtr);
		return M;
	}

	// The inverse of isoMatrix(), undoing its steps in reverse order: first the rotation centre,
	// then the turned translation. The result is held as three offsets and three angles, so a
	// scale or shear in iso is not retained, and the start angle is overwritten.
	void ConeBeamGeometry::setIsoMatrix(const Eigen::Matrix4d& iso)
	{
		Eigen::Matrix4d B = iso;
		if (usesRotationCentre(m_isoMatRotCtr))
			B = Pose::translation(-m_isoMatRotCtr) * iso * Pose::translation(m_isoMatRotCtr);
		const Eigen::Matrix3d R = B.block<3, 3>(0, 0);
		B.block<3, 1>(0, 3) = R.inverse() * B.block<3, 1>(0, 3);
		Eigen::Vector3d t, angles;
		Pose::matToEuler(B, t, angles);
		setIsoOffset(t);
		m_pars[ReconRotX] = angles.x();
		m_pars[ReconRotY] = angles.y();
		m_pars[AngleStart] = angles.z();
	}

	Eigen::Matrix4d ConeBeamGeometry::isoToRelativeDetector(int frame, int numFrames, const Eigen::Matrix4d& X) const
	{
		// modelMatrix() ends in the shared iso matrix, so the inverse on the right cancels it and
		// A leads from the space behind that matrix to the detector. The product below
		// re-expresses the motion X from the one space in the other.
		const Eigen::Matrix4d A = modelMatrix(frame, numFrames) * isoMatrix().inverse();
		return A * X * A.inverse();
	}

	Eigen::Matrix4d ConeBeamGeometry::relativeDetectorToIso(int frame, int numFrames, const Eigen::Matrix4d& X) const
	{
		// The same A as in isoToRelativeDetector(), used the other way round; applying both
		// functions for one frame returns X up to rounding.
		const Eigen::Matrix4d A = modelMatrix(frame, numFrames) * isoMatrix().inverse();
		return A.inverse() * X * A;
	}

	Eigen::Vector2d ConeBeamGeometry::perpSourceProjectionToDetector() const
	{
		// A fraction of the detector's width, where 0.5 is the centre: a shear of 40 on a width of
		// 400 gives 0.4. Results outside 0 to 1 mean that the foot of the perpendicular misses the
		// detector. The height uses the tilt and never the frame records.
		const double x = 0.5 - m_pars[DetShearX] / m_pars[DetSizeX];
		const double y =
			0.5 - (std::tan(Pose::radians(m_pars[AngleTilt])) * m_pars[SourceDetDistance] + m_pars[DetShearY]) / m_pars[DetSizeY];
		return Eigen::Vector2d(x, y);
	}

	int ConeBeamGeometry::redundantFrame(int frame) const
	{
		// Fixed layout of three sweeps kept for the stored runs that rely on it.
		auto sweep = [](int i) { return i < 156 ? 0 : (i < 849 ? 1 : 2); };
		const int N = int(m_angles.size());
		if (frame < 0 || frame >= N)
			return -1;
		const int sf = sweep(frame);
		// The angle to look for: the first 130 frames seek the view from the opposite side, half a
		// turn on. Frames above 180 of the middle sweep add the angle of the detector's width
		// instead, for example atan(400 / 1000) ≈ 21.8 degrees. Other frames seek their own angle
		// again.
		double a = m_angles[size_t(frame)];
		if (sf == 0 && frame < 130)
			a += 180.0;
		else if (sf == 1 && frame > 180)
			a += std::atan(m_pars[DetSizeX] / m_pars[SourceDetDistance]) * 180.0 / std::numbers::pi;
		const double target = std::fmod(a, 360.0);

		// Starting at 1 makes this the tolerance too: a candidate has to be nearer than one
		// degree, otherwise the answer is -1. The strict comparison lets the lowest index win a
		// tie.
		double best = 1.0;
		int result = -1;
		for (int i = 0; i < N; ++i)
		{
			const int si = sweep(i);
			// Frames 0 to 70 search the last sweep and 71 to 155 the middle one. Later frames
			// search their own sweep more than 10 frames ahead, so that close neighbours do not
			// match, and middle frames above 180 search the last sweep as well.
			const bool candidate = sf == 0 ? (frame <= 70 ? si == 2 : si == 1)
										   : ((si == sf && i - frame > 10) || (sf == 1 && si == 2 && frame > 180));
			if (!candidate)
				continue;
			const double d = std::abs(std::fmod(m_angles[size_t(i)], 360.0) - target);
			if (d < best)
			{
				best = d;
				result = i;
			}
		}
		return result;
	}

	void ConeBeamGeometry::matricesToMotion()
	{
		const int K = int(m_modelViewMatrices.size());
		m_framePars.clearIso();
		// Takes the shared iso matrix off both poses below; it stays in force and would otherwise
		// be counted twice.
		const Eigen::Matrix4d J = isoMatrix().inverse();
		const double sdd = m_pars[SourceDetDistance], spd = m_pars[SourcePatDistance];
		// The same shift that frustum() appends to its projection, here with the tilt for all
		// frames. Stored projections come without it, so it has to be accounted for when a stored
		// pose is compared with a parametric one.
		const Eigen::Matrix4d S = Pose::translation(m_pars[DetShearX] / 2.0,
											  (std::tan(Pose::radians(m_pars[AngleTilt])) * sdd + m_pars[DetShearY]) / 2.0, -spd);
		const Eigen::Matrix4d Sinv = S.inverse();
		for (int i = 0; i < K; ++i)
		{
			// The flag selects which base pose modelMatrix() uses: stored for A1, parametric for
			// A2. After the loop it is left off, so the geometry continues on its parameters; with
			// no stored matrices it keeps its value.
			m_useMatrices = true;
			const Eigen::Matrix4d A1 = modelMatrix(i, K) * J;
			m_useMatrices = false;
			const Eigen::Matrix4d A2 = modelMatrix(i, K) * J;
			// Solves S * A2 * key = A1 for the key: with it the parametric pose, after the
			// frustum's shift, lands on the stored one. Each frame becomes a key of its own
			// because a key otherwise holds for the frames after it.
			m_framePars.addIsoMatrix(i, A2.inverse() * Sinv * A1, false, nullptr);
		}
	}

	// ---- Matrix files ----

	bool ConeBeamGeometry::saveMatrices(const std::string& folder, int numFrames, int width, int height,
										const std::string& fileName, MatrixSerializationFormat format) const
	{
		if (format == AllFormats)
		{
			// The results are collected before they are combined, so a failure in one format does
			// not stop the others. The file name is passed empty, since one name for all three
			// would make each overwrite the last.
			const bool cv = saveMatrices(folder, numFrames, width, height, "", OpenCV);
			const bool gl = saveMatrices(folder, numFrames, width, height, "", OpenGL);
			const bool iso = saveMatrices(folder, numFrames, width, height, "", IsoMatrices);
			return cv && gl && iso;
		}
		if (numFrames < 0)
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Cannot save matrices of " << numFrames << " frames.");
			return false;
		}
		if (format == OpenCV && (width <= 0 || height <= 0))
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Cannot save OpenCV matrices for an image of " << width << " x " << height << " pixels.");
			return false;
		}
		// The list is either empty, which stands for identities, or has one matrix per frame. The
		// loop below indexes it by frame and relies on this.
		if (format == IsoMatrices && !m_frameIsoMatrices.empty() && m_frameIsoMatrices.size() != size_t(numFrames))
		{
			LOG_ERROR(kConeBeamGeometryCategory, "The number of iso-matrices does not match with the number of frames!");
			return false;
		}

		// Compose the whole content first: the file is opened (and so truncated) only when it can be written.
		std::ostringstream content;
		auto writeRows = [&content](const auto& m) { MatrixText::writeMatrixLine(content, m); };
		for (int i = 0; i < numFrames; ++i)
		{
			if (format == OpenCV)
				writeRows(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(matrix(i, numFrames), width, height));
			else if (format == OpenGL)
				writeRows(matrix(i, numFrames));
			else if (format == IsoMatrices)
			{
				const Eigen::Matrix4d frameIso =
					m_frameIsoMatrices.empty() ? Eigen::Matrix4d::Identity() : m_frameIsoMatrices[size_t(i)];
				// Multiplied in the order modelMatrix() uses. Reading the file back sets the
				// shared matrix to identity, so the same product results.
				writeRows(Eigen::Matrix4d(frameIso * isoMatrix()));
			}
		}

		std::string name = fileName;
		if (name.empty())
			name = format == OpenCV ? "P_CV.txt" : format == OpenGL ? "P_GL.txt" : format == IsoMatrices ? "IsoMatrices.txt" : "";
		if (!Filesystem::createDirectories(Filesystem::Path(folder)))
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Could not create the folder " << folder << ".");
			return false;
		}
		const std::string path = folder + "/" + name;
		// Written beside the file and renamed over it: a full disk leaves the old matrices whole.
		const std::string problem = Filesystem::writeWholeFile(path, [&content](std::ostream& out) {
			out << content.str();
			return true;
		});
		if (!problem.empty())
		{
			// The sentence is the one this error always had (log filters may look for it); the cause follows.
			LOG_ERROR(kConeBeamGeometryCategory, "Could not create the file " << path << ". " << problem);
			return false;
		}

		if (format == OpenCV)
			LOG_WARN(kConeBeamGeometryCategory, "Per-frame additional motion has been included in the saved OpenCV projection matrices.");
		else if (format == OpenGL)
			LOG_WARN(kConeBeamGeometryCategory, "Per-frame additional motion has been included in the saved OpenGL projection matrices.");
		else if (format == IsoMatrices)
		{
			LOG_WARN(kConeBeamGeometryCategory, "Shared iso-matrix has been included in the saved iso-matrices.");
			LOG_WARN(kConeBeamGeometryCategory, "Per-frame additional motion has \"not\" been included in the saved iso-matrices.");
		}
		LOG_INFO(kConeBeamGeometryCategory, "Saved matrices to " << fileName);
		return true;
	}

	bool ConeBeamGeometry::loadMatrices(const std::string& path, int width, int height, MatrixSerializationFormat format)
	{
		if (format == IniFormat)
			return loadIniGeometry(path, width, height);
		std::ifstream in;
		if (!openMatrixFile(path, in))
			return false;
		if (format != OpenCV && format != OpenGL && format != IsoMatrices)
		{
			LOG_INFO(kConeBeamGeometryCategory, "Loaded matrices from " << path);
			return true;
		}
		std::vector<Eigen::MatrixXd> matrices;
		if (!readMatrices(in, path, format, matrices))
			return false;
		if (format == IsoMatrices)
		{
			// The conversion to fixed 4 x 4 matrices needs that shape, which readMatrices()
			// ensures for all formats but OpenCV.
			adoptIsoMatrices(std::vector<Eigen::Matrix4d>(matrices.begin(), matrices.end()));
			LOG_INFO(kConeBeamGeometryCategory, "Loaded matrices from " << path);
			return true;
		}
		return loadProjectionMatrices(path, width, height, format, matrices);
	}

	bool ConeBeamGeometry::loadIniGeometry(const std::string& path, int width, int height)
	{
		// Five characters are the least that leave a name in front of the ending, as in "a.dat".
		// The test is case-sensitive.
		if (path.size() < 5 || path.compare(path.size() - 4, 4, ".dat") != 0)
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Incompatible file name for the ini geometry format: " << path);
			return false;
		}
		LOG_INFO(kConeBeamGeometryCategory, "Loading ini geometry format.");
		IniTracker tracker;
		if (!readIniTracker(path, width, height, tracker))
			return false;
		// X maps detector coordinates (origin at the detector centre, detector in z = 0, mm) into the
		// coordinates of the stored matrices.
		const Eigen::Matrix4d& X = tracker.detectorToMatrices;
		const Eigen::Vector3d& p = tracker.focalPoint;
		const double w = width * tracker.pixelSize, h = height * tracker.pixelSize;
		// Uses the first three components without dividing by the fourth, so X must be affine,
		// with 0 0 0 1 as its last row.
		auto map = [&X](double x, double y, double z) { return Eigen::Vector3d((X * Eigen::Vector4d(x, y, z, 1.0)).head<3>()); };
		Eigen::Matrix3d K, R;
		Eigen::Vector3d t;
		// The corners go round the detector starting at (-w/2, h/2). Their order ties them to the
		// image's corners, so swapping two would mirror or turn the camera.
		if (!ProjectiveGeometry::computeProjectionMatrix(map(p.x(), p.y(), p.z()), map(-w / 2, h / 2, 0), map(w / 2, h / 2, 0),
														 map(w / 2, -h / 2, 0), map(-w / 2, -h / 2, 0), width, height, K, R, t))
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Invalid ini geometry file " << path << ": the focal point and detector give no camera.");
			return false;
		}
		Eigen::Matrix4d Q, V;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10.0, 10000.0, Q, V, false);

		// From here on nothing can be refused. The camera is appended, not replaced: loading
		// several files in turn builds up the frames in that order, while detector size and
		// rotation centre come from the last one.
		m_pars[DetSizeX] = w;
		m_pars[DetSizeY] = h;
		m_projMatrices.push_back(Q);
		m_modelViewMatrices.push_back(V);
		// The midpoint between detector centre and focal point: halving p in detector coordinates
		// works because their origin is the detector centre.
		m_isoMatRotCtr = map(p.x() / 2, p.y() / 2, p.z() / 2);
		LOG_INFO(kConeBeamGeometryCategory, "Loaded matrices from " << path);
		return true;
	}

	void ConeBeamGeometry::adoptIsoMatrices(std::vector<Eigen::Matrix4d> isoMatrices)
	{
		LOG_WARN(kConeBeamGeometryCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
		// saveMatrices() writes the shared matrix into each iso matrix, so keeping it here would
		// apply it twice.
		setIsoMatrix(Eigen::Matrix4d::Identity());
		m_frameIsoMatrices = std::move(isoMatrices);
		LOG_WARN(kConeBeamGeometryCategory, "Per-frame additional motion has \"not\" been updated.");
	}

	bool ConeBeamGeometry::loadProjectionMatrices(const std::string& path, int width, int height, MatrixSerializationFormat format,
												  const std::vector<Eigen::MatrixXd>& matrices)
	{
		const size_t count = matrices.size();
		if (count < 2)
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Loaded file was empty!");
			return false;
		}
		if (width <= 0 || height <= 0)
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Cannot load matrices for an image of " << width << " x " << height << " pixels.");
			return false;
		}
		// The negated comparison catches NaN and the second test infinity; both would pass into
		// the pixel size below, for example 400 / 1000 = 0.4 per pixel.
		if (!(m_pars[DetSizeX] > 0.0) || !std::isfinite(m_pars[DetSizeX]))
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Cannot load matrices: the detector width detSizeX gives the pixel size and must be positive.");
			return false;
		}
		std::vector<Eigen::Matrix4d> gl;
		std::vector<ProjectiveGeometry::Matrix3x4d> cv;
		if (!toComputerVisionMatrices(matrices, path, width, height, format, cv, gl))
			return false;

		Vision::DeviceParameters d;
		if (!Vision::extractDeviceParametersFromProjectionMatrices(cv, width, height, m_pars[DetSizeX] / width, d))
		{
			LOG_ERROR(kConeBeamGeometryCategory, "Could not derive the geometry parameters from " << path << ".");
			return false;
		}
		// Repeats the near plane rule of frustum() with the distances just derived, as m_pars
		// still holds the old ones. The two must stay alike, or stored and parametric projections
		// would cover different depths.
		const double reconSize = m_pars[ReconSize] == 0.0 ? d.sourceDetDistance * 0.25 : m_pars[ReconSize];
		const double near = d.sourcePatDistance - std::sqrt(3.0) * reconSize * 0.5;
		const double far = d.sourceDetDistance;
		std::vector<Eigen::Matrix4d> projections(count), modelViews(count);
		if (!splitIntoOpenGl(cv, gl, path, width, height, near, far, projections, modelViews))
			return false;

		adoptProjectionGeometry(d, std::move(projections), std::move(modelViews), gl);
		LOG_INFO(kConeBeamGeometryCategory, "Loaded matrices from " << path);
		return true;
	}

	void ConeBeamGeometry::adoptProjectionGeometry(const Vision::DeviceParameters& d, std::vector<Eigen::Matrix4d> projections,
												   std::vector<Eigen::Matrix4d> modelViews, const std::vector<Eigen::Matrix4d>& gl)
	{
		// Everything is read and checked: now the geometry changes.
		LOG_WARN(kConeBeamGeometryCategory, "Individual iso-matrices have been cleared because they were already included in the projection matrices.");
		m_frameIsoMatrices.clear();
		LOG_WARN(kConeBeamGeometryCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
		// Has to come before the model matrices are recorded at the end, because modelMatrix()
		// multiplies by the shared matrix; the same goes for the frame iso matrices and the frame
		// motion.
		setIsoMatrix(Eigen::Matrix4d::Identity());
		LOG_WARN(kConeBeamGeometryCategory, "Per-frame additional motion has been cleared.");
		m_framePars.clear();
		m_useFrameMotion = false;
		m_pars[SourcePatDistance] = d.sourcePatDistance;
		m_pars[SourceDetDistance] = d.sourceDetDistance;
		m_pars[AngleTilt] = d.angleTilt;
		m_pars[AngleRange] = d.angleRange;
		m_pars[DetOffsetX] = d.detOffsetX;
		m_pars[DetRotation] = d.detRotation;
		m_pars[DetShearX] = d.detShearX;
		m_pars[DetShearY] = d.detShearY;
		// Taken before the move, after which the parameter can no longer be relied on for its
		// size.
		const size_t count = projections.size();
		m_projMatrices = std::move(projections);
		m_modelViewMatrices = std::move(modelViews);
		// An OpenGL file (gl holds its matrices) saves back unchanged.
		m_loadedGlMatrices.clear();
		// Records what modelMatrix() returns, not the stored model-view, since matrix() compares
		// against that same result bit by bit. For OpenCV input gl is empty and nothing is
		// recorded.
		for (size_t i = 0; i < gl.size(); ++i)
			m_loadedGlMatrices.push_back({m_projMatrices[i], modelMatrix(int(i), int(count)), gl[i]});
	}
}
