#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"

#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class PointCloud;
	class Properties;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometryAlgorithm;
	struct ConeBeamCalibrationSimulationTestAccess;

	/// Simulated acquisitions for the marker calibration: a cone-beam projection sequence of a marker
	/// phantom together with the exact image position of every marker in every frame, with and without
	/// distortion, and the true camera of every frame in the log.
	///
	/// The markers come from the caller's point clouds (mode PointClouds, 0) or from a helix the algorithm
	/// generates (mode PhantomGeneration, 1). They are rasterised into a volume of small spheres, projected
	/// along the circular legacy geometry (`coneBeamGeomAlg`) as photon counts of air value 0.98 (of the
	/// unsigned 16-bit range) with physical attenuation (water 0.017 per mm, a marker of h HU
	/// 0.017 · (h + 1024) / 1000 per mm), and every frame can then be warped by a lens
	/// distortion (five OpenCV coefficients) and by a random smooth electromagnetic deformation, the marker
	/// positions following the warps.
	///
	/// Marker positions are image coordinates of the frame: world units with the origin at the image
	/// centre (the simulated frames have unit spacing, so these are pixels from the centre).
	///
	/// Status of `compute`: 1 while it runs and after a failure that is not an input check; 2 for input
	/// that does not fit (no clouds, lists of radii or intensities of another length, clouds without
	/// points); 3 when the frame loop was cancelled; 0 after a full run. Needs the host's OpenGL context on
	/// the calling thread. Random draws are seeded from the system's random device: runs are not
	/// repeatable.
	class ConeBeamCalibrationSimulationAlgorithm : public Algorithm
	{
	public:
		/// Log category of every message of the simulation.
		static constexpr const char* kCategory = "CT.Calibration.Simulation";

		enum Mode
		{
			PointClouds = 0,
			PhantomGeneration = 1
		};

		/// The helix the algorithm generates in mode PhantomGeneration.
		struct PhantomConfiguration
		{
			uint64_t N = 24;
			double deltaPitchZ = 8.0;
			double radius = 50.0;
			double deltaPitchRad = 0.2731819698773733;
			double markerRadius = 2.5;
			int huVal = 3025;
		};

		/// Mode PointClouds on the clouds (borrowed): radius 2.5 and 3025 HU for every cloud.
		explicit ConeBeamCalibrationSimulationAlgorithm(const std::vector<PointCloud*>& pointClouds);
		/// Mode PhantomGeneration with the default helix.
		ConeBeamCalibrationSimulationAlgorithm();
		~ConeBeamCalibrationSimulationAlgorithm() override;

		/// False when the list holds anything but point clouds; otherwise true, and with `out` the
		/// algorithm on the clouds (or a generating one for an empty list).
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void compute() override;
		/// Deformation maps, generated clouds, marker volume, distorted and undistorted projections, each
		/// when present; the members are empty afterwards.
		OwningDataList takeOutput() override;

		/// The helix cloud of a configuration (unnamed, points in order of ascending height).
		static std::unique_ptr<PointCloud> createPhantomPointCloud(const PhantomConfiguration& configuration);

		ConeBeamGeometryAlgorithm& coneBeamGeomAlg() { return *m_coneBeamGeomAlg; }
		const std::array<double, 5>& distCoeffs() const { return m_distCoeffs; }
		const std::vector<PointCloud*>& inputPointClouds() const { return m_inputPointClouds; }
		const std::vector<std::vector<Eigen::Vector2d>>& markerProjectionNoDistortion() const { return m_markerProjectionNoDistortion; }
		const std::vector<std::vector<Eigen::Vector2d>>& markerProjectionDistortion() const { return m_markerProjectionDistortion; }
		const std::vector<std::vector<Eigen::Vector2d>>& markerInitialEstimationProjection() const { return m_markerInitialEstimationProjection; }
		SharedImageSet* projData() const { return m_projData.get(); }
		SharedImageSet* projDataNoDistortion() const { return m_projDataNoDistortion.get(); }

	private:
		friend struct ConeBeamCalibrationSimulationTestAccess;
		void init();
		/// Resamples frame i of the set through the deformation attached to it and drops the deformation.
		static bool bakeDeformation(SharedImageSet& set, int frame);
		/// The frame loop; false after a failure that ends the run.
		bool distortFrames(int numFrames, bool& cancelled);
		void logGroundTruth(int numFrames) const;

		int m_mode = PointClouds;
		ConeBeamGeometry m_geometry;
		std::unique_ptr<ConeBeamGeometryAlgorithm> m_coneBeamGeomAlg;
		std::unique_ptr<SharedImageSet> m_projData;
		std::unique_ptr<SharedImageSet> m_projDataNoDistortion;
		std::unique_ptr<SharedImageSet> m_phantomVolume;
		std::vector<std::unique_ptr<PointCloud>> m_generatedPointClouds;
		std::vector<PointCloud*> m_inputPointClouds;
		std::vector<std::vector<Eigen::Vector2d>> m_markerProjectionNoDistortion;
		std::vector<std::vector<Eigen::Vector2d>> m_markerProjectionDistortion;
		std::vector<std::vector<Eigen::Vector2d>> m_markerInitialEstimationProjection;
		Eigen::Vector3d m_spacing = Eigen::Vector3d::Constant(0.5);
		double m_phantomNoiseStd = 0.1;
		std::vector<double> m_markerRadii;
		std::vector<int> m_huValues;
		bool m_exportDeformationMaps = false;
		bool m_addCameraDistortion = true;
		std::array<double, 5> m_distCoeffs{-0.9, 0.6, 0.0, 0.0, -0.5};
		bool m_centerPhantom = true;
		Eigen::Vector3d m_isoOffset = Eigen::Vector3d::Zero();
		bool m_addElecMagDistortion = false;
		Eigen::Vector2i m_electroMagneticFfdSubdivision = Eigen::Vector2i(9, 9);
		double m_electroMagneticNoiseStd = 5.0;
		int m_width = 1024;
		int m_height = 1024;
		int m_numberOfFrames = 5;
		bool m_addPoissonNoise = true;
		std::unique_ptr<SharedImageSet> m_deformationMaps;
		std::unique_ptr<PhantomConfiguration> m_phantomConfiguration;
		std::vector<Eigen::Vector3d> m_trueMarkerPositions;
	};
}
