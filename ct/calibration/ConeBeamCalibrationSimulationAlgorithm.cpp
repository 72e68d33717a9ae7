/*
 * Simulates a cone-beam X-ray run over spherical markers and keeps the exact geometry and marker
 * positions as ground truth for testing a calibration. The markers come either from given point
 * clouds or from a generated helix, and the mode is set by the constructor used or by a later
 * configure. A run turns clouds, radii and HU values into one marker list, rasterises it into a
 * volume, renders the projections, keeps a clean copy, then warps the frames while tracking where
 * each marker lands. The lists of clouds, radii and HU values are parallel and must have equal
 * length when compute starts. Results stay in members until takeOutput hands them over, so compute
 * has to come first.
 */
#include "ct/calibration/ConeBeamCalibrationSimulationAlgorithm.h"

#include "ct/calibration/ConeBeamCalibrationUtils.h"
#include "ct/calibration/MarkerVolume.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/simulation/ConeBeamSimulation.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/Properties.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/gl/OpenCVDistortion.h"
#include "host/lib/BakeDeformationAlgorithm.h"
#include "host/lib/DataList.h"
#include "host/lib/FreeFormDeformation.h"
#include "host/lib/Geometry.h"
#include "host/lib/Image.h"
#include "host/lib/Mask.h"
#include "host/lib/PointCloud.h"
#include "host/lib/Progress.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>
#include <sstream>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		using enum ConeBeamGeometry::Par;

		/// The shape of the marker volume without pixels of its own: the rasteriser only reads the descriptor.
		class VolumeShape : public Image
		{
		public:
			using Image::Image;
			Location location() const override { return Memory; }
		};

		// Ends without a line break, so callers put their own between two matrices.
		void writeMatrixText(std::ostringstream& text, const char* title, const Eigen::MatrixXd& m)
		{
			text << title << ":\n" << m;
		}

		/// Attenuation of water per millimetre at the energies of a C-arm; a stored value s of the marker
		/// volume (s = HU + 1024) attenuates by s / 1000 times this.
		constexpr double kWaterAttenuationPerMm = 0.017;

		/// The intensity scale of the projection that makes the marker volume attenuate physically. The
		/// projector attenuates by exp(−∫ v dl / (scale · ln 4095)), v being the volume's value normalised
		/// over the unsigned 16-bit range (s / 65535) and dl in millimetres. Left at 1, water would
		/// attenuate by 0.0019 per mm, a tenth of its real value, as if the lengths were centimetres: the
		/// markers came out ten times too faint (a 3025 HU ball of 5 mm darkened the air by 4 % instead of
		/// 30 %). The scale 1000 / (μw · 65535 · ln 4095) gives μ = μw · s / 1000.
		double physicalIntensityScale() { return 1000.0 / (kWaterAttenuationPerMm * 65535.0 * std::log(4095.0)); }
	}

	// Gives each cloud a radius of 2.5 and 3025 HU, so that the three lists start with equal
	// length. The clouds are held as bare pointers and not deleted here, so they have to outlive
	// the run.
	ConeBeamCalibrationSimulationAlgorithm::ConeBeamCalibrationSimulationAlgorithm(const std::vector<PointCloud*>& pointClouds)
		: m_mode(PointClouds)
		, m_inputPointClouds(pointClouds)
		, m_markerRadii(pointClouds.size(), 2.5)
		, m_huValues(pointClouds.size(), 3025)
	{
		init();
	}

	ConeBeamCalibrationSimulationAlgorithm::ConeBeamCalibrationSimulationAlgorithm()
		: m_mode(PhantomGeneration)
		, m_phantomConfiguration(std::make_unique<PhantomConfiguration>())
	{
		init();
	}

	ConeBeamCalibrationSimulationAlgorithm::~ConeBeamCalibrationSimulationAlgorithm()
	{
		m_phantomConfiguration.reset();
		m_deformationMaps.reset();
		m_generatedPointClouds.clear();
		m_phantomVolume.reset();
		m_projData.reset();
		m_projDataNoDistortion.reset();
		// These resets run in the destructor body, before the language destroys the remaining
		// members, so the geometry algorithm goes while m_geometry, on which it was built, still
		// exists.
		m_coneBeamGeomAlg.reset();
	}

	// Shared by both constructors. The current settings are read into the property set first and
	// only five of them replaced, so configure receives a complete set and not just the five.
	void ConeBeamCalibrationSimulationAlgorithm::init()
	{
		m_coneBeamGeomAlg = std::make_unique<ConeBeamGeometryAlgorithm>(m_geometry);
		m_isoOffset = m_geometry.isoOffset();
		m_coneBeamGeomAlg->setFactoryInfo(FactoryInfo("", "Cone-beam Geometry", DataList()));
		Properties p;
		m_coneBeamGeomAlg->configuration(&p);
		p.setParam("sourceDetDistance", 1200.0);
		p.setParam("sourcePatDistance", 700.0);
		p.setParam("detSizeX", 400);
		p.setParam("detSizeY", 400);
		p.setParam("angleRange", 30);
		m_coneBeamGeomAlg->configure(&p);
	}

	// Accepts an empty list, which selects the phantom mode, or a list made up entirely of point
	// clouds. Three entries of which two are clouds are refused, because 3 differs from 2. With a
	// null out it only answers the question; otherwise the caller receives an object allocated
	// with new.
	bool ConeBeamCalibrationSimulationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const std::vector<PointCloud*> clouds = data.getPointClouds();
		if (data.size() > 0 && size_t(data.size()) != clouds.size())
			return false;
		if (out)
		{
			if (clouds.empty())
				*out = new ConeBeamCalibrationSimulationAlgorithm();
			else
				*out = new ConeBeamCalibrationSimulationAlgorithm(clouds);
		}
		return true;
	}

	void ConeBeamCalibrationSimulationAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Algorithm::configure(properties);
		// The mode has to be read before the branches at the end of this method, since they choose
		// by it which sections to read.
		properties->param("mode", m_mode);
		properties->param("spacing", m_spacing);
		properties->param("phantomNoiseStd", m_phantomNoiseStd);
		properties->param("centerPhantom", m_centerPhantom);
		if (const Properties* projections = properties->subProperties("Projections"))
		{
			projections->param("width", m_width);
			projections->param("height", m_height);
			projections->param("numberOfFrames", m_numberOfFrames);
			projections->param("addPoissonNoise", m_addPoissonNoise);
		}
		if (const Properties* geometry = properties->subProperties("Geometry"))
		{
			m_coneBeamGeomAlg->configure(geometry);
			// compute overwrites the geometry's iso offset, with the negated box centre when
			// centring is on. This copy keeps the configured value so that a later run without
			// centring can return to it.
			m_isoOffset = m_geometry.isoOffset();
		}
		if (const Properties* distortion = properties->subProperties("Distortion"))
		{
			distortion->param("exportDeformationMaps", m_exportDeformationMaps);
			distortion->param("addCameraDistortion", m_addCameraDistortion);
			// This is the coefficient order of OpenCV's distortion vector, and m_distCoeffs is
			// passed on in that order. configuration uses the same list, so both must change
			// together.
			const char* names[5] = {"k1", "k2", "p1", "p2", "k3"};
			for (int i = 0; i < 5; ++i)
				distortion->param(names[i], m_distCoeffs[size_t(i)]);
			distortion->param("addElecMagDistortion", m_addElecMagDistortion);
			distortion->param("electroMagneticFfdSubdivision", m_electroMagneticFfdSubdivision);
			distortion->param("electroMagneticNoiseStd", m_electroMagneticNoiseStd);
		}
		if (m_mode == PointClouds)
		{
			m_phantomConfiguration.reset();
			// Entries beyond the lists are not created: lists that do not match the clouds are refused by
			// the run.
			for (size_t i = 0; i < m_inputPointClouds.size(); ++i)
				if (const Properties* cloud = properties->subProperties("PointCloud-" + std::to_string(i)))
				{
					if (i < m_markerRadii.size())
						cloud->param("markerRadius", m_markerRadii[i]);
					if (i < m_huValues.size())
						cloud->param("huVal", m_huValues[i]);
				}
		}
		else if (m_mode == PhantomGeneration)
		{
			if (const Properties* phantom = properties->subProperties("Phantom"))
			{
				// Starts from a default configuration rather than the previous one, and replaces
				// the old one only after all values have been read.
				auto c = std::make_unique<PhantomConfiguration>();
				phantom->param("N", c->N);
				phantom->param("deltaPitchZ", c->deltaPitchZ);
				phantom->param("radius", c->radius);
				phantom->param("deltaPitchRad", c->deltaPitchRad);
				phantom->param("markerRadius", c->markerRadius);
				phantom->param("huVal", c->huVal);
				m_phantomConfiguration = std::move(c);
			}
		}
		signalParametersChanged.emitSignal();
	}

	// Writes the settings under the same section and key names that configure reads; a key renamed
	// on one side alone would no longer survive a round trip. The per-cloud or phantom section is
	// written only for the mode in force.
	void ConeBeamCalibrationSimulationAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		properties->setParam("mode", m_mode);
		properties->setParamType("mode", PropertiesDetail::TypeChoice);
		properties->setParamAttributes("mode", "values:'PointClouds,PhantomGeneration', read-only: true");
		properties->setParam("spacing", m_spacing);
		properties->setParam("phantomNoiseStd", m_phantomNoiseStd);
		properties->setParam("centerPhantom", m_centerPhantom);
		properties->setParamAttributes("phantomNoiseStd", "min: 0.0");

		Properties* projections = properties->subProperties("Projections", true);
		projections->setParam("width", m_width);
		projections->setParamAttributes("width", "min: 1");
		projections->setParam("height", m_height);
		projections->setParamAttributes("height", "min: 1");
		projections->setParam("numberOfFrames", m_numberOfFrames);
		projections->setParam("addPoissonNoise", m_addPoissonNoise);
		projections->setParamAttributes("numberOfFrames", "min: 1");

		Properties* geometry = properties->subProperties("Geometry", true);
		m_coneBeamGeomAlg->configuration(geometry);
		geometry->setAttributes({{"hidden", "true"}});

		Properties* distortion = properties->subProperties("Distortion", true);
		distortion->setParam("exportDeformationMaps", m_exportDeformationMaps);
		distortion->setParam("addCameraDistortion", m_addCameraDistortion);
		const char* names[5] = {"k1", "k2", "p1", "p2", "k3"};
		for (int i = 0; i < 5; ++i)
			distortion->setParam(names[i], m_distCoeffs[size_t(i)]);
		distortion->setParam("addElecMagDistortion", m_addElecMagDistortion);
		distortion->setParam("electroMagneticFfdSubdivision", m_electroMagneticFfdSubdivision);
		distortion->setParam("electroMagneticNoiseStd", m_electroMagneticNoiseStd);
		distortion->setParamAttributes("electroMagneticNoiseStd", "min: 0.0");

		if (m_mode == PointClouds)
		{
			for (size_t i = 0; i < m_inputPointClouds.size(); ++i)
			{
				Properties* cloud = properties->addSubProperties("PointCloud-" + std::to_string(i));
				// A list shorter than the clouds is shown with the constructor's defaults. The
				// lists themselves stay as they are, so compute still refuses the mismatch.
				cloud->setParam("markerRadius", i < m_markerRadii.size() ? m_markerRadii[i] : 2.5);
				cloud->setParamAttributes("markerRadius", "min: 0.0");
				cloud->setParam("huVal", i < m_huValues.size() ? m_huValues[i] : 3025);
			}
		}
		else if (m_mode == PhantomGeneration && m_phantomConfiguration)
		{
			Properties* phantom = properties->addSubProperties("Phantom");
			phantom->setParam("N", m_phantomConfiguration->N);
			phantom->setParam("deltaPitchZ", m_phantomConfiguration->deltaPitchZ);
			phantom->setParam("radius", m_phantomConfiguration->radius);
			phantom->setParam("deltaPitchRad", m_phantomConfiguration->deltaPitchRad);
			phantom->setParam("markerRadius", m_phantomConfiguration->markerRadius);
			phantom->setParam("huVal", m_phantomConfiguration->huVal);
		}
	}

	// Places N points on a helix around the z axis. Angle and height advance before each point is
	// stored, so the first point already sits at one angular step. With N = 4 and deltaPitchZ =
	// 10, z starts at -20 and the points lie at -10, 0, 10 and 20, which puts their middle at 5
	// and not at 0. N = 0 yields an empty cloud, which compute rejects as an empty marker list.
	std::unique_ptr<PointCloud> ConeBeamCalibrationSimulationAlgorithm::createPhantomPointCloud(const PhantomConfiguration& c)
	{
		auto cloud = std::make_unique<PointCloud>();
		std::vector<Eigen::Vector3d> points;
		// The reservation is capped at 1048576 points so that a huge N does not claim all its
		// memory up front; the vector still grows beyond that if needed.
		points.reserve(size_t(std::min<uint64_t>(c.N, 1u << 20)));
		double theta = 0.0;
		double z = -double(c.N) * c.deltaPitchZ / 2.0;
		for (uint64_t k = 1; k <= c.N; ++k)
		{
			theta += c.deltaPitchRad;
			z += c.deltaPitchZ;
			points.emplace_back(c.radius * std::cos(theta), c.radius * std::sin(theta), z);
		}
		cloud->setPoints(std::move(points));
		return cloud;
	}

	// Checks the input, builds the volume, renders, distorts and logs, in that order. Each stage
	// reads members filled by the one before: distortFrames needs m_projData and
	// m_trueMarkerPositions, and logGroundTruth takes its geometry from the metadata of
	// m_projData.
	void ConeBeamCalibrationSimulationAlgorithm::compute()
	{
		setStatus(Running);
		if (m_mode == PhantomGeneration)
		{
			if (!m_phantomConfiguration)
			{
				LOG_ERROR(kCategory, "ConeBeamCalibrationSimulationAlgorithm: No phantom configuration provided.");
				return;
			}
			// The generated cloud is owned by m_generatedPointClouds, while m_inputPointClouds
			// only points to it. Clearing destroys clouds of an earlier run, so the pointer list
			// has to be replaced right after it. Radii and HU values are rebuilt as well, to keep
			// one entry per cloud.
			m_generatedPointClouds.clear();
			m_generatedPointClouds.push_back(createPhantomPointCloud(*m_phantomConfiguration));
			m_inputPointClouds = {m_generatedPointClouds.back().get()};
			m_markerRadii = {m_phantomConfiguration->markerRadius};
			m_huValues = {m_phantomConfiguration->huVal};
		}
		if (m_inputPointClouds.empty())
		{
			setStatus(InvalidInput);
			LOG_ERROR(kCategory, "ConeBeamCalibrationSimulationAlgorithm: No input pointclouds.");
			return;
		}
		if (m_markerRadii.size() != m_inputPointClouds.size() || m_huValues.size() != m_inputPointClouds.size())
		{
			setStatus(InvalidInput);
			LOG_ERROR(kCategory, "ConeBeamCalibrationSimulationAlgorith; Number of marker sizes and/or HU values provided do "
								 "not match the number of pointclouds used.");
			return;
		}

		// Flattens the clouds into one list in which each marker carries the radius and HU value
		// of its cloud. Null clouds are skipped, but their entries in the parallel lists remain
		// and keep the indices aligned.
		std::vector<PhantomUtils::Marker> markers;
		for (size_t i = 0; i < m_inputPointClouds.size(); ++i)
			if (m_inputPointClouds[i])
				for (const Eigen::Vector3d& p : m_inputPointClouds[i]->points())
					markers.push_back({p, m_markerRadii[i], m_huValues[i]});
		if (markers.empty())
		{
			// Nothing to rasterise: the rasteriser's own refusal, before anything is rendered.
			LOG_ERROR(kCategory, "Empty marker list. Phantom creation aborted.");
			setStatus(InvalidInput);
			return;
		}

		Geometry::AlignedBox box;
		for (const auto& m : markers)
			box.extend(m.position);
		// The centre is taken before noise is added, so it depends on the nominal layout alone and
		// does not change from run to run. The box is extended afterwards to take in the displaced
		// markers.
		const Eigen::Vector3d c = box.center();

		if (m_phantomNoiseStd > 0.0)
		{
			std::random_device device;
			std::mt19937 generator(device());
			const std::vector<Eigen::Vector3d> directions = Geometry::uniformDistributedPointsOnSphere(int(markers.size()), generator);
			std::normal_distribution<double> normal(0.0, m_phantomNoiseStd);
			// Each marker moves along a random direction by the absolute value of a normal draw,
			// so the deviation describes the length of the shift and not its share per axis. With
			// a deviation of 0.5 the mean shift is about 0.4. The seed comes from random_device,
			// so two runs give different phantoms.
			for (size_t j = 0; j < markers.size(); ++j)
				markers[j].position += std::abs(normal(generator)) * directions[j];
		}
		for (const auto& m : markers)
			box.extend(m.position);
		const Eigen::Vector3d e = box.extent();
		const double rMax = *std::max_element(m_markerRadii.begin(), m_markerRadii.end());

		// The extent covers marker centres only, so four times the largest radius is added per
		// axis, that is two radii at either end of the box. With an extent of 60, a radius of 2.5
		// and a spacing of 0.5 this gives (10 + 60) / 0.5 = 140 voxels.
		const Eigen::Vector3d s = m_spacing;
		// Truncated like an int conversion; a non-finite or empty extent counts as too large, an extent
		// below one voxel as one voxel.
		const Eigen::Vector3d size = (Eigen::Vector3d::Constant(4.0 * rMax) + e).cwiseQuotient(s).array().floor().max(1.0).matrix();
		// The product is formed in double, so it cannot overflow before the comparison with 2^30
		// voxels; 1024 cubed is already refused. As each factor is at least 1, passing the test
		// also means each one fits an int. A negative spacing would give a negative quotient that
		// max turns into 1, which is why the spacing is tested separately.
		if (!size.allFinite() || !(s.minCoeff() > 0.0) || size.x() * size.y() * size.z() >= 1073741824.0)
		{
			LOG_WARN(kCategory, "Volume too large. Phantom creation aborted.");
			return;
		}
		ImageDescriptor d(PixelType::UShort, int(size.x()), int(size.y()), int(size.z()), 1);
		d.setSpacing(s, true);
		// Makes the stored value HU + 1024, the convention physicalIntensityScale is built on. A
		// marker of 3025 HU is stored as 4049 and attenuates by about 0.069 per mm.
		d.shift = 1024.0;
		// The ground truth holds the positions after noise, in world coordinates, because those
		// are the ones rasterised and projected.
		m_trueMarkerPositions.clear();
		for (const auto& m : markers)
			m_trueMarkerPositions.push_back(m.position);
		std::vector<PhantomUtils::Marker> centred = markers;
		// The rasteriser gets positions relative to the centre, and the placement matrix below
		// adds the centre back. A marker at z = 20 with a centre at z = 5 is drawn at 15 and ends
		// up at 20 again. The two steps must stay a pair, or the image no longer agrees with
		// m_trueMarkerPositions.
		for (auto& m : centred)
			m.position -= c;
		std::unique_ptr<MemImage> volume = PhantomUtils::createPhantom(centred, VolumeShape(d));
		if (!volume)
			return;
		m_phantomVolume = std::make_unique<SharedImageSet>(std::move(volume));
		m_phantomVolume->setModality(Data::CT);
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement.block<3, 1>(0, 3) = c;
		m_phantomVolume->setMatrixToWorld(placement, 0);

		// Without centring, the offset comes from the saved copy and not from m_geometry, which
		// may still hold the negated centre of an earlier run.
		m_geometry.setIsoOffset(m_centerPhantom ? Eigen::Vector3d(-c) : m_isoOffset);

		{
			ConeBeamSimulation simulation(*m_phantomVolume->get(0), nullptr);
			simulation.geometry() = m_geometry;
			Properties p;
			simulation.configuration(&p);
			p.setParam("width", m_width);
			p.setParam("height", m_height);
			p.setParam("frames", m_numberOfFrames);
			// A 16-bit detector whose air reads 98 % of its full scale: the simulation stores counts as
			// they are in integer frames.
			p.setParam("dataType", 5123);
			p.setParam("i0", 0.98 * 65535.0);
			// The scale comes to about 0.108. It stands in the denominator of the exponent, so
			// attenuation is about 9.3 times stronger than at a scale of 1.
			p.setParam("scaling", physicalIntensityScale());
			p.setParam("addPoissonNoise", m_addPoissonNoise);
			simulation.configure(&p);
			simulation.setProgress(progress());
			simulation.compute();
			OwningDataList output = simulation.takeOutput();
			m_projData = output.extractFirstImage();
		}
		if (!m_projData)
		{
			LOG_ERROR(kCategory, "Simulation failed.");
			return;
		}
		// Cloned before distortFrames, which replaces frames in m_projData. Both sets therefore
		// share the same noise and differ only by the distortion.
		m_projDataNoDistortion = m_projData->clone();

		const int n = m_projData->size();
		bool cancelled = false;
		// A false result means that a deformation failed and ends the run. Cancelling returns true
		// and sets the flag instead, so the frames finished so far are kept.
		if (!distortFrames(n, cancelled))
			return;
		logGroundTruth(n);
		// A cancelled loop is reported as such; the ground truth of every frame is in the log all the same.
		setStatus(cancelled ? Cancelled : Success);
		signalOutputChanged.emitSignal();
	}

	// For each frame, bakes the lens distortion and then the electromagnetic warp into the pixels,
	// and works out the marker positions before and after. Frames behind a cancellation remain
	// undistorted and their position lists are emptied. Returns false as soon as one deformation
	// cannot be created or applied.
	bool ConeBeamCalibrationSimulationAlgorithm::distortFrames(int numFrames, bool& cancelled)
	{
		m_markerProjectionNoDistortion.resize(size_t(numFrames));
		m_markerProjectionDistortion.resize(size_t(numFrames));
		Progress::Task task(progress(), numFrames, "Fluoro Calibration Simulation");
		// The geometry is taken from the metadata of the projections, so the positions are
		// computed with the matrices stored alongside the frames.
		const ConeBeamGeometry& G = ConeBeamMetadata::get(*m_projData).geometry();
		const size_t numMarkers = m_trueMarkerPositions.size();

		for (int i = 0; i < m_projData->size(); ++i)
		{
			const int n = m_projData->size();
			task.setCurrentStep(i);
			if (task.wasCanceled())
			{
				// Frames not reached keep no positions of an earlier run.
				for (int k = i; k < n; ++k)
				{
					m_markerProjectionNoDistortion[size_t(k)].clear();
					m_markerProjectionDistortion[size_t(k)].clear();
				}
				cancelled = true;
				break;
			}
			m_projData->setFocus(i);
			SharedImage& frame = *m_projData->get(i);
			// The frames were drawn on the GPU; the bake and the positions below read the CPU copy.
			frame.syncMem();
			// Copied by value because baking replaces the frame, while the conversions further
			// down still need the layout it had before.
			const ImageDescriptor descriptor = frame.descriptor();
			const int w = descriptor.width, h = descriptor.height;
			// Built with the frame's width and height, so K is in pixels, the unit in which the
			// lens model and projectAndDistortPoints use it.
			const ProjectiveGeometry::Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G.matrix(i, n), w, h);
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);

			std::shared_ptr<GlDenseDeformation> cameraDeformation;
			if (m_addCameraDistortion)
			{
				// The inverse of the lens model is requested because baking itself moves content
				// by the inverse of a deformation. The two inversions cancel, and the content
				// moves by the lens model.
				cameraDeformation = OpenCV::convertOpenCVDistortionToInverseDeformation(m_width, m_height, m_distCoeffs, K, true);
				if (!cameraDeformation)
				{
					LOG_ERROR(kCategory, "ConeBeamCalibrationSimulationAlgorithm: could not create OpenCV distortion");
					return false;
				}
				m_projData->setDeformation(cameraDeformation, i);
				if (!bakeDeformation(*m_projData, i))
				{
					LOG_ERROR(kCategory, "Applying deformations failed");
					return false;
				}
			}

			auto& undistorted = m_markerProjectionNoDistortion[size_t(i)];
			undistorted.resize(numMarkers);
			const Eigen::Matrix4d M = G.matrixWorldToNormalizedImage(i, n);
			const Eigen::Vector3d E = descriptor.extent();
			// Multiplying by half the extent turns normalised image coordinates into lengths from
			// the image centre: 0.5 on an image 300 wide becomes 75. The last factor is 1, so w is
			// unchanged and the division by it can follow the scaling.
			const Eigen::Vector4d scale(E.x() / 2.0, E.y() / 2.0, E.z() / 2.0, 1.0);
			for (size_t j = 0; j < numMarkers; ++j)
			{
				const Eigen::Vector4d q = scale.asDiagonal() * (M * m_trueMarkerPositions[j].homogeneous());
				undistorted[j] = Eigen::Vector2d(q.x() / q.w(), q.y() / q.w());
			}

			std::shared_ptr<FreeFormDeformation> emDeformation;
			std::shared_ptr<GlDenseDeformation> emInverse;
			// A deviation of zero would give a warp without displacement, so the whole step is
			// skipped and emInverse stays null, which the marker code below tests for.
			if (m_addElecMagDistortion && m_electroMagneticNoiseStd > 0.0)
			{
				std::random_device device;
				// A fresh seed for each frame gives each one a warp of its own, independent of its
				// neighbours.
				std::mt19937 generator(device());
				emDeformation = std::make_shared<FreeFormDeformation>(
					Eigen::Vector3i(m_electroMagneticFfdSubdivision.x(), m_electroMagneticFfdSubdivision.y(), 0), frame);
				const Eigen::Vector3i g = emDeformation->gridSize();
				const int m = g.x() * g.y() * g.z();
				const std::vector<Eigen::Vector2d> directions = Geometry::uniformDistributedPointsOnCircle(m, generator);
				std::normal_distribution<double> normal(0.0, m_electroMagneticNoiseStd);
				std::vector<Eigen::Vector2f> displacements(static_cast<size_t>(m));
				for (int k = 0; k < m; ++k)
				{
					// Same scheme as the phantom noise: a random direction times the absolute
					// value of a normal draw, here once per control point of the grid.
					const float amount = float(std::abs(normal(generator)));
					displacements[size_t(k)] = Eigen::Vector2f(float(directions[size_t(k)].x()) * amount, float(directions[size_t(k)].y()) * amount);
				}
				emDeformation->setDisplacement(displacements);
				// Baking emDeformation moves the content by its inverse, so the markers need that
				// inverse explicitly. It is computed numerically with the iteration setting at 10,
				// so the marker positions are an approximation of where the pixels went.
				InvertDeformationAlgorithm invert(*m_projData, emDeformation.get());
				Properties p;
				invert.configuration(&p);
				p.setParam("iterations", 10);
				invert.configure(&p);
				invert.compute();
				emInverse = invert.inverseDeformation();
				m_projData->setDeformation(emDeformation, i);
				if (!bakeDeformation(*m_projData, i))
				{
					LOG_ERROR(kCategory, "Applying deformations failed");
					return false;
				}
			}

			// The frame shows the lens model first and the electromagnetic warp on top of it: a marker moves
			// by the lens model, then by the inverse of the warp (baking moves content by a deformation's
			// inverse).
			auto& distorted = m_markerProjectionDistortion[size_t(i)];
			// With both distortions off, this copy is the final result and the two lists are
			// equal.
			distorted = undistorted;
			if (m_addCameraDistortion)
			{
				// Projects again from the 3D positions instead of bending the undistorted image
				// points, since the lens model works with K, R and t. The result is in pixels and
				// is converted back to the image coordinates used by the undistorted list.
				const std::vector<Eigen::Vector2d> pixels = ConeBeamCalibrationUtils::projectAndDistortPoints(K, R, t, m_trueMarkerPositions, m_distCoeffs);
				for (size_t j = 0; j < numMarkers && j < pixels.size(); ++j)
					distorted[j] = descriptor.pixelToImage(Eigen::Vector3d(pixels[j].x(), pixels[j].y(), 0.0)).head<2>();
			}
			if (emInverse)
			{
				// Fetched again because baking has put a new image in this slot. The displacement
				// is evaluated in world coordinates, so each point goes from image to pixel to
				// world, is shifted there, and comes back the same way.
				const SharedImage& current = *m_projData->get(i);
				for (auto& x : distorted)
				{
					const Eigen::Vector3d pixel = descriptor.imageToPixel(Eigen::Vector3d(x.x(), x.y(), 0.0));
					Eigen::Vector3d world = current.pixelToWorld(pixel);
					world += emInverse->displacement(world);
					x = descriptor.pixelToImage(current.worldToPixel(world)).head<2>();
				}
			}

			if (m_exportDeformationMaps)
			{
				m_deformationMaps = std::make_unique<SharedImageSet>();
				if (cameraDeformation)
					m_deformationMaps->add(cameraDeformation->displacementField().clone());
				if (emDeformation)
					if (auto sampled = GlDenseDeformation::createFrom(*emDeformation, *m_projData->get(i)))
						m_deformationMaps->add(sampled->displacementField().clone());
				if (emInverse)
					m_deformationMaps->add(emInverse->displacementField().clone());
			}
			else
				m_deformationMaps.reset();
		}
		return true;
	}

	// Logs two blocks per frame: first P with its K, R and t, then the same R and t next to a
	// simplified K. Rotations and translations are stored in the first loop because the second
	// block is printed only after all first blocks.
	void ConeBeamCalibrationSimulationAlgorithm::logGroundTruth(int numFrames) const
	{
		const ConeBeamGeometry& G = ConeBeamMetadata::get(*m_projData).geometry();
		std::vector<Eigen::Matrix3d> rotations(size_t(std::max(numFrames, 0)));
		std::vector<Eigen::Vector3d> translations(rotations.size());
		for (int i = 0; i < numFrames; ++i)
		{
			// An image size of 1 by 1 makes K independent of the pixel count. A source to detector
			// distance of 1200 with a detector 400 wide gives a focal entry of 3 in magnitude at
			// whatever resolution.
			const ProjectiveGeometry::Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G.matrix(i, numFrames), 1, 1);
			Eigen::Matrix3d K = Eigen::Matrix3d::Zero(), R = Eigen::Matrix3d::Zero();
			Eigen::Vector3d t = Eigen::Vector3d::Zero();
			ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);
			rotations[size_t(i)] = R;
			translations[size_t(i)] = t;
			std::ostringstream text;
			text << "Ground truth " << i << ":\n";
			writeMatrixText(text, "P", P);
			text << "\n";
			writeMatrixText(text, "K", K);
			text << "\n";
			writeMatrixText(text, "R", R);
			text << "\n";
			writeMatrixText(text, "t", t);
			LOG_INFO(kCategory, text.str());
		}
		Eigen::Matrix3d Kprime = Eigen::Matrix3d::Identity();
		// No optimisation runs here. This K is the identity apart from the detector's height to
		// width ratio: 1 for a square detector, 0.75 for one 400 wide and 300 high.
		Kprime(0, 0) = G.m_pars[DetSizeY] / G.m_pars[DetSizeX];
		for (int i = 0; i < numFrames; ++i)
		{
			std::ostringstream text;
			text << "After optimization " << i << ":\n";
			writeMatrixText(text, "K", Kprime);
			text << "\n";
			writeMatrixText(text, "R", rotations[size_t(i)]);
			text << "\n";
			writeMatrixText(text, "t", translations[size_t(i)]);
			LOG_INFO(kCategory, text.str());
		}
	}

	// Resamples one frame through the deformation attached to it and puts the result in its place.
	// The caller must attach the deformation with setDeformation first. The early returns leave
	// the set as it was, and standard exceptions are turned into false, so callers have a single
	// failure path.
	bool ConeBeamCalibrationSimulationAlgorithm::bakeDeformation(SharedImageSet& set, int frame)
	{
		try
		{
			BakeDeformationAlgorithm bake(set);
			bake.p_nearest = false;
			if (bake.outputDescriptor(frame).width <= 0)
				return false;
			BakeDeformationAlgorithm::BakedFrame baked = bake.bakeFrame(frame);
			if (!baked.image)
				return false;
			// The mask has to be read here, because the image is moved away two statements later
			// and baked.image is null from then on.
			if (const std::shared_ptr<Mask> mask = baked.image->mask())
				set.setMask(mask, frame);
			set.replace(frame, std::shared_ptr<SharedImage>(std::move(baked.image)));
			// The new pixels already contain the warp; left attached, the deformation would apply
			// a second time to a frame that has been warped.
			set.setDeformation(nullptr, frame);
			return true;
		}
		catch (const std::exception&)
		{
			return false;
		}
	}

	// Moves the results out, so a second call without another compute returns an empty list. The
	// order is deformation maps, generated clouds, marker volume, distorted projections, clean
	// projections, with absent items left out. Input clouds are not included, since they belong to
	// the caller. Generated clouds leave null entries behind until the next compute clears the
	// list.
	OwningDataList ConeBeamCalibrationSimulationAlgorithm::takeOutput()
	{
		OwningDataList list;
		if (m_deformationMaps)
			list.add(std::move(m_deformationMaps));
		for (auto& cloud : m_generatedPointClouds)
			if (cloud)
				list.add(std::move(cloud));
		if (m_phantomVolume)
			list.add(std::move(m_phantomVolume));
		if (m_projData)
			list.add(std::move(m_projData));
		if (m_projDataNoDistortion)
			list.add(std::move(m_projDataNoDistortion));
		return list;
	}
}
