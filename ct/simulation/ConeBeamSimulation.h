#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"
#include "host/core/Parameter.h"
#include "host/core/PixelType.h"
#include "host/core/Signal.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Ostrelan
{
	class DataList;
	class GlFilterSet;
	class Progress;
	class SharedImage;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometryAlgorithm;

	/// Simulates a cone-beam X-ray acquisition of one volume: one projection per frame of a legacy
	/// parametric geometry, rendered with the legacy GPU forward projector into a new cone-beam projection
	/// set whose metadata carries a copy of the geometry.
	///
	/// The geometry comes from a preset (`GeometryPreset`), from stored settings or from a reference
	/// projection set; simulated patient motion (`MotionPreset`, `setMotion`) enters as per-frame motion
	/// matrices of the geometry. Output: photon counts for the air value "i0" (optionally with Poisson
	/// noise of the host filter set) or line integrals, optionally the difference to the reference.
	///
	/// A run that cannot start (sizes not positive, no distance and no matrices) logs "Algorithm was not
	/// configured properly." and sets the status to 2; any other failure (no GPU, no program, noise that
	/// cannot be added) sets 4. A failed run leaves no output to take; a cancelled one (status 3) keeps the
	/// frames rendered so far. Once handed over with `takeOutput`, a set belongs to the host and is never
	/// rendered into again.
	class ConeBeamSimulation : public Algorithm, public SignalReceiver, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "ConeBeamSimulation";
		static constexpr const char* kMenuPath = "CT;Cone-beam Simulation";

		enum class GeometryPreset
		{
			None = -1,
			HalfScan = 0,
			FullScan = 1,
			ShortScan = 2,
			SingleShot = 3,
			BiplanarShot = 4,
			Eos = 5,
			CArm = 6,
			CardiovascularCArm = 7
		};
		enum class MotionPreset
		{
			None = -1,
			NoMotion = 0,
			FollowingDetector = 1,
			NodAfter25 = 2,
			NodAfter50 = 3,
			NodAfter75 = 4,
			DeviceJitter = 5,
			Ramp = 6,
			IsoJitter = 7
		};
		enum class Projection
		{
			PhotonCount = 0,
			LogConverted = 1
		};

		/// On the volume (borrowed); a reference set (borrowed, may be null) must be cone-beam data.
		ConeBeamSimulation(SharedImage& volume, SharedImageSet* referenceProjections);
		~ConeBeamSimulation() override;

		/// One CT volume (kind 2, else kind 4, else a volume of one slice held as a 2-D image), optionally
		/// with one cone-beam X-ray set as reference.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// What `compute` would refuse for the settings alone: frames too large to hold, or (without a reference
		/// set, whose geometry is used instead) an iso-centre not between the source and the detector.
		std::optional<Misfit> settingConflict() const override;
		void compute() override;
		OwningDataList takeOutput() override;

		/// Renders every frame into the current output set (nothing once the set was handed over).
		void updateProjections(Progress* progress);
		/// Stores the motion settings and, unless "motionPreset" is −1, turns them into the geometry's
		/// per-frame motion matrices. Nothing with a reference set.
		void setMotion(int par, const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, const Eigen::Vector3d& ofs, bool jitterMode);

		ConeBeamGeometry& geometry() { return m_geometry; }
		ConeBeamGeometryAlgorithm* geometryAlg() { return m_geometryAlg.get(); }
		const Properties* motion() const { return m_motion.get(); }
		const SharedImageSet* referenceProj() const { return m_referenceProj; }
		void clearReferenceProj() { m_referenceProj = nullptr; }
		SharedImage& volume() { return m_volume; }

		Parameter<GeometryPreset> p_geometryPreset{"geometryPreset", GeometryPreset::HalfScan, this};
		Parameter<MotionPreset> p_motionPreset{"motionPreset", MotionPreset::NoMotion, this};
		Parameter<Projection> p_projType{"projType", Projection::PhotonCount, this};
		Parameter<int> p_width{"width", 0, this};
		Parameter<int> p_height{"height", 0, this};
		Parameter<int> p_frames{"frames", 0, this};
		Parameter<PixelType> p_dataType{"dataType", PixelType::Float, this};
		Parameter<bool> p_subtract{"subtract", false, this};
		Parameter<double> p_scaling{"scaling", 1.0, this};
		Parameter<double> p_i0{"i0", 1.0, this};
		Parameter<bool> p_addPoissonNoise{"addPoissonNoise", false, this};
		Parameter<bool> p_physicalUnits{"physicalUnits", false, this};
		Parameter<bool> p_streamProj{"streamProj", false, this};
		Parameter<double> p_duration{"duration", 1.0, this};
		Parameter<std::optional<uint64_t>> p_randomSeed{"randomSeed", std::nullopt, this};
		Parameter<bool> p_continuousUpdates{"continuousUpdates", false, this};

	private:
		/// Why a run cannot start (sizes, frame count, lengths, a frame geometry the presets or settings
		/// made impossible), or empty when it can.
		std::string setupProblem(const ConeBeamGeometry& geometry) const;
		/// Why the frames do not fit the GPU's image size or the machine's memory, or empty when they do.
		std::string sizeProblem() const;
		void setGeometryPreset(GeometryPreset preset);
		void setMotionPreset(MotionPreset preset);
		void applyEosPreset();
		void connectSignals();
		bool renderFrames(SharedImageSet& output, Progress* progress);
		void addPoissonNoise(SharedImageSet& output);

		SharedImage& m_volume;
		SharedImageSet* m_referenceProj = nullptr;
		std::unique_ptr<SharedImageSet> m_output;
		SharedImageSet* m_outputView = nullptr;
		ConeBeamGeometry m_geometry;
		std::unique_ptr<Properties> m_motion;
		Eigen::Matrix4d m_isoMatrix = Eigen::Matrix4d::Identity();
		std::unique_ptr<GlFilterSet> m_noiseFilters;
		std::unique_ptr<ConeBeamGeometryAlgorithm> m_geometryAlg;
	};
}
