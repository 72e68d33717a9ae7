#include "ct/simulation/ConeBeamSimulation.h"

#include "ct/Legacy/GlConeBeamForward.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/CTVolumeInput.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/FiniteValues.h"
#include "ct/data/GeometryUtils.h"
#include "ct/io/ConeBeamGeometryAlgorithm.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Platform.h"
#include "host/core/PixelType.h"
#include "host/gl/GlFilterSet.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/gl/GlNoiseFilter.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kConeBeamSimulationCategory = "CT.ConeBeamSimulation";
		using enum ConeBeamGeometry::Par;

		/// Copies a value into a setting of the same key, firing its signal only on a change.
		void follow(Parameter<int>& target, const Parameter<int>& source) { target = source.value(); }

		/// The settings of the "motion" block, as `setMotion` takes them.
		struct MotionSettings
		{
			int par = 0;
			Eigen::Vector3i pos = Eigen::Vector3i::Zero();
			Eigen::Vector3d amp = Eigen::Vector3d::Zero();
			Eigen::Vector3d ofs = Eigen::Vector3d::Zero();
			bool jitterMode = false;
			bool operator==(const MotionSettings&) const = default;
		};

		/// Reads the keys that the block gives over the values held in settings. With report, a key the motion
		/// does not have, or a value that does not read, is logged; either leaves the value held, so that it
		/// is not written back as if it had been taken.
		void readMotionSettings(const Properties& block, MotionSettings& settings, bool report)
		{
			for (const std::string& key : block.paramNames())
			{
				bool read = false;
				if (key == "par")
					read = block.param(key, settings.par);
				else if (key == "pos")
					read = block.param(key, settings.pos);
				else if (key == "amp")
					read = block.param(key, settings.amp);
				else if (key == "ofs")
					read = block.param(key, settings.ofs);
				else if (key == "jitterMode")
					read = block.param(key, settings.jitterMode);
				else
				{
					if (report)
						LOG_WARN(kConeBeamSimulationCategory,
								 "The motion has no setting \"" << key << "\" (it has par, pos, amp, ofs and jitterMode); it is not used.");
					continue;
				}
				if (!read && report)
					LOG_WARN(kConeBeamSimulationCategory, "The motion setting \"" << key << "\" does not read as a value of its type; it keeps its value.");
			}
		}

		MotionSettings motionSettings(const Properties& block)
		{
			MotionSettings settings;
			readMotionSettings(block, settings, false);
			return settings;
		}

		/// Why the motion cannot move the frames (the conditions under which the per-frame motion would be
		/// dropped with an error and the frames simulated still), or empty. A frame count of 0 is not known
		/// yet (a preset fills it), so the last position is only held against a count that is set.
		std::string motionProblem(const MotionSettings& m, int frames)
		{
			std::ostringstream text;
			if (m.par < 0 || m.par > 6)
				text << "\"par\" is " << m.par << "; it is 0 (no motion) or a pose parameter from 1 to 6";
			else if (m.pos[0] < 0 || m.pos[0] > m.pos[1] || m.pos[1] > m.pos[2])
				text << "\"pos\" is " << m.pos[0] << " " << m.pos[1] << " " << m.pos[2] << "; it is three frame numbers from 0, in order";
			else if (frames > 0 && m.pos[2] > frames)
				text << "\"pos\" ends at frame " << m.pos[2] << ", beyond the " << frames << " frames";
			else if (m.par == 0 && !m.amp.isZero())
				text << "\"amp\" is " << m.amp[0] << " " << m.amp[1] << " " << m.amp[2] << " but \"par\" is 0, so it moves nothing; give \"par\" from 1 to 6";
			return text.str();
		}
	}

	ConeBeamSimulation::ConeBeamSimulation(SharedImage& volume, SharedImageSet* referenceProjections)
		: m_volume(volume)
		, m_referenceProj(referenceProjections)
	{
		if (m_referenceProj && !m_referenceProj->components().get<ConeBeamMetadata>())
		{
			LOG_ERROR(kConeBeamSimulationCategory, "The reference projections are not cone-beam data; they are not used.");
			m_referenceProj = nullptr;
		}
		// The presets and projection kinds are offered by name as well as by code.
		setChoiceAttributes(p_geometryPreset, {{"None", -1}, {"HalfScan", 0}, {"FullScan", 1}, {"ShortScan", 2},
											   {"SingleShot", 3}, {"BiplanarShot", 4}, {"Eos", 5}, {"CArm", 6},
											   {"CardiovascularCArm", 7}});
		setChoiceAttributes(p_motionPreset, {{"None", -1}, {"NoMotion", 0}, {"FollowingDetector", 1}, {"NodAfter25", 2},
											 {"NodAfter50", 3}, {"NodAfter75", 4}, {"DeviceJitter", 5}, {"Ramp", 6},
											 {"IsoJitter", 7}});
		setChoiceAttributes(p_projType, {{"PhotonCount", 0}, {"LogConverted", 1}});
		// An air value below 0 gives negative photon counts (0 writes line integrals).
		p_i0.setAttribute("min", "0");
		// A count of 0 is left for the geometry preset (or the reference set) to fill.
		for (Parameter<int>* count : {&p_width, &p_height, &p_frames})
		{
			count->setAttribute("min", "0");
			count->setAttribute("description", "0 takes the geometry preset's value.");
		}
		// A negative scale would turn the attenuation into negative intensities.
		p_scaling.setAttribute("min", "0");
		p_duration.setAttribute("min", "0");
		p_duration.setAttribute("description", "The acquisition time the frames' timestamps share; 0 sets no timestamps.");
		for (const auto& [name, value] : pixelTypeChoiceAttributes())
			p_dataType.setAttribute(name, value);
		connectSignals();
		if (m_referenceProj)
		{
			m_geometry = ConeBeamMetadata::get(*m_referenceProj).geometry();
			p_frames = m_referenceProj->size();
			if (m_referenceProj->size() > 0)
			{
				p_width = m_referenceProj->get(0)->descriptor().width;
				p_height = m_referenceProj->get(0)->descriptor().height;
			}
			return;
		}
		m_geometry.m_pars[SourceDetDistance] = 1200.0;
		m_geometry.m_pars[SourcePatDistance] = 700.0;
		m_geometry.m_pars[AngleRange] = 180.0;
		m_geometry.m_pars[DetSizeX] = 300.0;
		m_geometry.m_pars[DetSizeY] = 300.0;
		m_geometry.m_useMatrices = false;
		m_isoMatrix.block<3, 1>(0, 3) = -m_volume.matrixToWorld().block<3, 1>(0, 3);
		m_geometry.setIsoMatrix(m_isoMatrix);
	}

	ConeBeamSimulation::~ConeBeamSimulation()
	{
		m_geometryAlg.reset();
		m_noiseFilters.reset();
		m_motion.reset();
	}

	void ConeBeamSimulation::connectSignals()
	{
		m_volume.signalImageChanged.connect(this, [this](SharedImage*) {
			if (p_continuousUpdates.value())
				updateProjections(nullptr);
		});
		p_geometryPreset.signalValueChanged.connect(this, [this] { setGeometryPreset(p_geometryPreset.value()); });
		p_motionPreset.signalValueChanged.connect(this, [this] { setMotionPreset(p_motionPreset.value()); });
		m_geometryAlg = std::make_unique<ConeBeamGeometryAlgorithm>(&m_geometry);
		p_width.signalValueChanged.connect(this, [this] { follow(m_geometryAlg->p_width, p_width); });
		p_height.signalValueChanged.connect(this, [this] { follow(m_geometryAlg->p_height, p_height); });
		p_frames.signalValueChanged.connect(this, [this] { follow(m_geometryAlg->p_frames, p_frames); });
	}

	bool ConeBeamSimulation::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		// A reconstruction of one slice is held as a 2-D image; the projector takes it as a volume one voxel thick.
		SharedImageSet* volume = ctVolumeInput(data);
		if (!volume || volume->empty())
			return false;
		SharedImageSet* reference = nullptr;
		if (data.size() == 2)
		{
			if (data.getImages(Data::AnyKind, Data::XRay).size() != 1)
				return false;
			reference = data.getImage(Data::AnyKind, Data::XRay);
			if (!reference || !Utils::isConeBeamData(*reference))
				return false;
		}
		if (out)
			*out = new ConeBeamSimulation(*volume->get(-1), reference);
		return true;
	}

	void ConeBeamSimulation::configure(const Properties* properties)
	{
		if (!properties)
			return;
		const GeometryPreset geometryBefore = p_geometryPreset.value();
		const MotionPreset motionBefore = p_motionPreset.value();
		const int framesBefore = p_frames.value();
		const std::optional<uint64_t> seedBefore = p_randomSeed.value();
		// The motion held before, as plain values with a flag: always initialised, so that comparing with it
		// never reads a value that may not be there.
		const bool hadMotion = m_motion != nullptr;
		const MotionSettings motionSettingsBefore = hadMotion ? motionSettings(*m_motion) : MotionSettings{};
		const int widthBefore = p_width.value(), heightBefore = p_height.value();
		const double scalingBefore = p_scaling.value(), durationBefore = p_duration.value();
		SignalBlocker geometryBlocker(p_geometryPreset.signalValueChanged);
		SignalBlocker motionBlocker(p_motionPreset.signalValueChanged);
		Algorithm::configure(properties);
		// Counts below zero and a scale that is not a finite number can never be simulated: they are refused
		// and the old values stay (a count of 0 is left for the geometry preset to fill).
		if (p_width.value() < 0 || p_height.value() < 0 || p_frames.value() < 0)
		{
			LOG_ERROR(kConeBeamSimulationCategory, "The frame size and count cannot be negative; they stay " << widthBefore << " x " << heightBefore
																											   << " pixels and " << framesBefore << " frames.");
			p_width = widthBefore;
			p_height = heightBefore;
			p_frames = framesBefore;
		}
		if (!std::isfinite(p_scaling.value()) || p_scaling.value() < 0.0)
		{
			LOG_ERROR(kConeBeamSimulationCategory, "The intensity scale must be a finite number of at least 0; it stays " << scalingBefore << ".");
			p_scaling = scalingBefore;
		}
		if (!(p_duration.value() >= 0.0) || !std::isfinite(p_duration.value()))
		{
			LOG_ERROR(kConeBeamSimulationCategory, "The acquisition time must be a finite number of at least 0; it stays " << durationBefore << ".");
			p_duration = durationBefore;
		}
		if (p_geometryPreset.value() != geometryBefore)
			setGeometryPreset(p_geometryPreset.value());
		// A motion preset places its motion at fractions of the scan: another frame count (given here or
		// set by the geometry preset) places it anew.
		bool placed = false;
		if (p_motionPreset.value() != motionBefore || (p_frames.value() != framesBefore && p_motionPreset.value() != MotionPreset::None))
		{
			setMotionPreset(p_motionPreset.value());
			placed = true;
		}
		if (const Properties* geometry = properties->subProperties("geometry"))
			m_geometry.configure(geometry);
		// A motion block that repeats the motion held before (a whole configuration read back with one other
		// setting changed) leaves the motion a preset has just placed; any other block is applied over it.
		if (const Properties* motion = properties->subProperties("motion"))
		{
			MotionSettings given = m_motion ? motionSettings(*m_motion) : MotionSettings{};
			readMotionSettings(*motion, given, true);
			if (!hadMotion || given != motionSettingsBefore)
			{
				// A motion that cannot move the frames is refused, the one held before stays: taken, it
				// would be dropped when the motion is computed and the frames simulated still.
				if (const std::string problem = motionProblem(given, p_frames.value()); !problem.empty())
				{
					LOG_ERROR(kConeBeamSimulationCategory, "The motion is not taken: " << problem << ". It stays as it was.");
					// The block stays readable with its values before, so that the refused keys read back changed.
					if (!m_motion)
						setMotion(0, Eigen::Vector3i::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), false);
				}
				else
				{
					setMotion(given.par, given.pos, given.amp, given.ofs, given.jitterMode);
					placed = true;
				}
			}
		}
		// A jittered motion is drawn from the seed: a seed given after the motion draws it anew.
		if (!placed && p_randomSeed.value() != seedBefore && m_motion)
		{
			const MotionSettings held = motionSettings(*m_motion);
			setMotion(held.par, held.pos, held.amp, held.ofs, held.jitterMode);
		}
	}

	void ConeBeamSimulation::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		m_geometry.configuration(properties->subProperties("geometry", true));
		if (m_motion)
			properties->addSubProperties("motion")->copyFrom(*m_motion);
	}

	std::optional<AlgorithmInputChecks::Misfit> ConeBeamSimulation::settingConflict() const
	{
		if (std::string problem = sizeProblem(); !problem.empty())
			return Misfit{"width", problem};
		// With a reference set its geometry is used, whatever the block holds.
		if (m_referenceProj)
			return std::nullopt;
		if (auto [key, problem] = GeometryUtils::legacyGeometryMisfit(m_geometry, p_frames.value()); !key.empty())
			return Misfit{"geometry/" + key, problem};
		return std::nullopt;
	}

	std::string ConeBeamSimulation::sizeProblem() const
	{
		const int width = p_width.value(), height = p_height.value(), frames = p_frames.value();
		const int largest = GL::getInt(GL_MAX_TEXTURE_SIZE);
		if (largest > 0 && std::max(width, height) > largest)
			return "the frames are " + std::to_string(width) + " x " + std::to_string(height) + " pixels; the GPU holds images of at most " +
				   std::to_string(largest) + " pixels along an axis";
		// Every frame is rendered into a GPU image and read back into memory by whoever uses the set (saving,
		// display, CPU steps): twice the frames' bytes. In doubles: the product of three ints can pass 2^64.
		const size_t typeSize = isValidPixelType(int(p_dataType.value())) ? pixelTypeSize(p_dataType.value()) : 0;
		const double bytes = 2.0 * double(width) * double(height) * double(frames) * double(typeSize);
		// What this process can still obtain, not what the machine has: a process limited below the
		// machine's memory would otherwise fail only at the save, after all the work.
		const std::uint64_t memory = Platform::memoryAvailableToProcess();
		if (memory > 0 && bytes > double(memory))
		{
			std::ostringstream text;
			text.precision(15);
			text << "the " << frames << " frames of " << width << " x " << height << " pixels would need " << bytes
				 << " bytes (on the GPU and again in memory), more than the " << memory << " bytes of memory this process can obtain";
			return text.str();
		}
		return {};
	}

	std::string ConeBeamSimulation::setupProblem(const ConeBeamGeometry& geometry) const
	{
		std::ostringstream text;
		if (p_width.value() < 1 || p_height.value() < 1)
			text << "the frames are " << p_width.value() << " x " << p_height.value() << " pixels";
		else if (p_frames.value() < 1)
			text << "there are " << p_frames.value() << " frames to simulate";
		// Every pixel is scaled by these: a NaN or infinite one fills the frames with NaN, and a negative
		// air value gives negative photon counts (0 makes the projector write line integrals).
		else if (!std::isfinite(p_scaling.value()))
			text << "the intensity scale \"scaling\" is " << p_scaling.value() << "; it must be a finite number";
		else if (p_projType.value() == Projection::PhotonCount && !(std::isfinite(p_i0.value()) && p_i0.value() >= 0.0))
			text << "the air value \"i0\" is " << p_i0.value() << "; photon counts need a finite value of at least 0";
		if (!text.str().empty())
			return text.str();
		const int frames = p_frames.value();
		if (std::string problem = sizeProblem(); !problem.empty())
			return problem;
		// Named before the frame geometries, which carry the volume's placement and would fail on it too.
		if (const Eigen::Matrix4d toWorld = m_volume.matrixToWorld(); !toWorld.allFinite())
			return "the volume's placement in the world is not a finite matrix";
		// The projector marches through the volume's box in the GPU's 32-bit floats: an extent beyond them
		// is an infinite box, whose frames would hold numbers that mean nothing.
		if (const Eigen::Vector3d extent = m_volume.descriptor().extent();
			!(extent.array().abs() <= double(std::numeric_limits<float>::max())).all())
		{
			const Eigen::Vector3d spacing = m_volume.descriptor().spacing;
			text << "the volume's spacing (" << spacing.x() << ", " << spacing.y() << ", " << spacing.z()
				 << ") does not give an extent that the GPU's floats hold";
			return text.str();
		}
		if (std::string problem = GeometryUtils::legacyGeometryProblem(geometry, frames); !problem.empty())
			return problem;
		for (int i = 0; i < frames; ++i)
		{
			std::string problem;
			if (!GeometryUtils::isUsableGeometry(GeometryUtils::convertConeBeamGeometryFrame(geometry, i, frames), problem))
				return "the geometry of frame " + std::to_string(i) + " is not usable: " + problem;
		}
		// A NaN voxel turns every ray through it into NaN; infinite ones do the same once weighted.
		if (const long long count = nonFiniteValueCount(m_volume); count > 0)
		{
			text << "the volume holds " << count << (count == 1 ? " non-finite value" : " non-finite values") << " (NaN or infinite)";
			return text.str();
		}
		// The reference frames are rendered against pixel by pixel.
		if (p_subtract.value() && m_referenceProj)
			for (int i = 0; i < std::min(frames, m_referenceProj->size()); ++i)
			{
				const Eigen::Vector3i d = m_referenceProj->get(i)->dimensions();
				if (d.x() != p_width.value() || d.y() != p_height.value())
				{
					text << "reference frame " << i << " is " << d.x() << " x " << d.y() << " pixels, the simulated frames "
						 << p_width.value() << " x " << p_height.value();
					return text.str();
				}
			}
		if (p_subtract.value() && m_referenceProj)
		{
			std::vector<int> subtracted(size_t(std::min(frames, m_referenceProj->size())));
			for (size_t i = 0; i < subtracted.size(); ++i)
				subtracted[i] = int(i);
			if (std::string problem = nonFiniteFramesProblem(*m_referenceProj, subtracted); !problem.empty())
				return "the reference projections to subtract from hold non-finite values: " + problem;
		}
		return {};
	}

	void ConeBeamSimulation::compute()
	{
		setStatus(Running);
		// Checked before anything is rendered: an impossible geometry would fill the frames with nonsense.
		const ConeBeamGeometry& geometry = m_referenceProj ? ConeBeamMetadata::get(*m_referenceProj).geometry() : m_geometry;
		if (const std::string problem = setupProblem(geometry); !problem.empty())
		{
			LOG_ERROR(kConeBeamSimulationCategory, "Algorithm was not configured properly. No projections were made: " << problem << ".");
			// An earlier untaken result must not pass for the result of this run.
			m_output.reset();
			m_outputView = nullptr;
			setStatus(InvalidInput);
			return;
		}
		if (m_referenceProj)
			m_geometry = ConeBeamMetadata::get(*m_referenceProj).geometry();
		m_output = Utils::makeConeBeamData();
		m_outputView = m_output.get();
		const bool ok = renderFrames(*m_output, progress());
		if (status() == Running)
			setStatus(ok ? Success : Failure);
		// A cancelled run keeps the frames rendered so far; a failed one leaves nothing to take.
		if (status() != Success && status() != Cancelled)
		{
			m_output.reset();
			m_outputView = nullptr;
		}
	}

	void ConeBeamSimulation::updateProjections(Progress* progress)
	{
		if (m_outputView)
			renderFrames(*m_outputView, progress);
	}

	bool ConeBeamSimulation::renderFrames(SharedImageSet& output, Progress* progress)
	{
		auto* metadata = output.components().get<ConeBeamMetadata>();
		if (!metadata)
			metadata = output.components().add(std::make_unique<ConeBeamMetadata>());
		metadata->geometry() = m_geometry;
		if (m_referenceProj)
			if (const auto* detector = DetectorPropertiesDataComponent::get(*m_referenceProj))
				DetectorPropertiesDataComponent::getOrCreate(output) = *detector;

		const int frames = p_frames.value();
		Progress::Task task(progress, frames, "Creating projections...");
		const bool photonCount = p_projType.value() == Projection::PhotonCount;
		bool ok = GL::hasCurrentContext() && isValidPixelType(int(p_dataType.value())) && GlImage::hasGpuForm(p_dataType.value());
		GlImage* volume = ok ? m_volume.gl() : nullptr;
		if (!volume)
		{
			LOG_ERROR(kConeBeamSimulationCategory, "Projections need a current OpenGL context, a volume with a GPU copy and an output type with one.");
			setStatus(Failure);
			return false;
		}
		// The projector's program writes the value itself, which a draw into an integer texture would keep
		// normalised to the type's range (every count above 1 stored as the type's maximum, every negative
		// value as its minimum): integer frames are drawn into a float frame and converted, rounded and
		// saturated as the reconstruction's integer outputs are.
		const PixelType type = p_dataType.value();
		const bool integer = isIntegerPixelType(type);
		SharedImageSet work;
		if (integer)
			work.add(std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, p_width.value(), p_height.value(), 1, 1)));
		{
			GlConeBeamForward projector(*volume);
			projector.setUseFanBeam(m_geometry.m_useFanBeam, m_geometry.m_pars[DetSizeY]);
			projector.setIntensityScaling(p_scaling.value(), photonCount ? p_i0.value() : 0.0);
			projector.setUsePhysicalUnits(p_physicalUnits.value());
			const double dt = p_duration.value() / double(frames);
			const bool subtract = p_subtract.value();
			if (subtract && (!m_referenceProj || m_referenceProj->size() < frames))
				LOG_WARN(kConeBeamSimulationCategory, "Frames without a reference projection are rendered without subtraction.");
			for (int i = 0; i < frames && ok; ++i)
			{
				if (i % 10 == 0)
				{
					GL::finish();
					task.setCurrentStep(i);
					if (task.wasCanceled())
					{
						setStatus(Cancelled);
						ok = false;
						break;
					}
				}
				const Eigen::Matrix4d frameMatrix = metadata->geometry().matrix(i, frames) * m_volume.matrixToWorld();
				const ImageDescriptor descriptor(type, p_width.value(), p_height.value(), 1, 1);
				if (i >= output.size())
				{
					if (integer)
						output.add(MemImage::create(descriptor));
					else
						output.add(std::make_unique<GlImage>(descriptor));
				}
				const GlImage* measured = subtract && m_referenceProj && i < m_referenceProj->size() ? m_referenceProj->gl(i) : nullptr;
				SharedImage* frame = output.get(i);
				if (integer)
				{
					ok = projector.compute(work.gl(0), frameMatrix, measured, nullptr);
					work.get(0)->setDirtyGl();
					SharedImageSet target(output.getShared(i));
					ok = ok && detail::copyFrames(work, target, {0});
				}
				else
				{
					ok = projector.compute(frame->gl(), frameMatrix, measured, nullptr);
					frame->setDirtyGl();
				}
				if (p_streamProj.value())
					frame->makeExclusive(Image::Memory);
				if (dt > 0.0)
					output.setTimestamp(double(i) * dt, i);
			}
		}
		metadata->p_globalScaling = p_scaling.value();
		metadata->p_i0 = photonCount ? p_i0.value() : 0.0;
		if (photonCount && p_addPoissonNoise.value() && output.size() > 0)
			addPoissonNoise(output);
		if (!ok && status() == Running)
			setStatus(Failure);
		return ok;
	}

	void ConeBeamSimulation::addPoissonNoise(SharedImageSet& output)
	{
		const bool floatingPoint = int(p_dataType.value()) >= int(PixelType::Float);
		const double scale = 1.0 / (p_i0.value() * 65535.0);
		if (floatingPoint && !(std::isfinite(scale) && scale > 0.0))
		{
			LOG_ERROR(kConeBeamSimulationCategory, "Poisson noise needs a positive air value \"i0\"; the projections keep their noise-free values.");
			setStatus(Failure);
			return;
		}
		m_noiseFilters = std::make_unique<GlFilterSet>(&output, GlFilterSet::Noise, nullptr);
		auto* noise = dynamic_cast<GlNoiseFilter*>(m_noiseFilters->filter());
		noise->setMode(GlNoiseFilter::Poisson);
		if (floatingPoint)
			noise->setIntensityScale(scale);
		m_noiseFilters->filterAll();
		OwningDataList list = m_noiseFilters->takeOutput();
		std::unique_ptr<SharedImageSet> noisy = list.extractFirstImage();
		if (!noisy || noisy->size() != output.size())
		{
			LOG_ERROR(kConeBeamSimulationCategory, "Poisson noise could not be added; the projections keep their noise-free values.");
			setStatus(Failure);
			return;
		}
		for (int i = 0; i < output.size(); ++i)
			output.replace(i, noisy->getShared(i));
	}

	OwningDataList ConeBeamSimulation::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		// The set is the host's now: it may be deleted at any time, so nothing renders into it any more.
		m_outputView = nullptr;
		return list;
	}
}
