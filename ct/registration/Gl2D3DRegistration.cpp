/*
 * Sets up the rendering and comparison side of a 2D-3D registration: per-shot or shared DRR
 * images, the similarity measures bound to them, their masks, and the projector that fills them.
 * Construction leaves one empty DRR slot; initDrr later sizes the slots, binds slot i to measure i
 * as image 1 and can be repeated at low cost. computeDrr then renders into a slot from the shot's
 * current geometry, so changing the metadata's geometry changes the next rendering. The measures
 * hold plain pointers to the DRR images, so an image must be unbound before its set is destroyed.
 * Measure 0 exists from construction on and is the template for the others' configuration.
 */
#include "ct/registration/Gl2D3DRegistration.h"

#include "ct/Legacy/GlConeBeamForward.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/SequentialMotion.h"
#include "ct/registration/DrrZeroMask.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/GlImage.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/reg/SimilarityMeasure.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kGl2D3DRegistrationCategory = "CT.Gl2D3DRegistration";
		constexpr int kEnumParamType = 8;

		/// Identity within 1e-12 (relative on the diagonal, absolute elsewhere).
		bool isIdentity(const Eigen::Matrix4d& m)
		{
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
				{
					const double v = m(r, c);
					// A diagonal entry of 1 + 1e-13 passes, while an off-diagonal entry of 1e-11
					// fails, so a matrix with a tiny real shift is still applied.
					if (r == c ? std::abs(v - 1.0) > 1e-12 * std::min(1.0, std::abs(v)) : std::abs(v) > 1e-12)
						return false;
				}
			return true;
		}

		/// The DRR set has one frame: its mask goes on the set and on that frame, since the measures read
		/// the mask of the image they are given.
		void setDrrMask(SharedImageSet& drr, const std::shared_ptr<Mask>& mask)
		{
			drr.setMask(mask, -1);
			for (int i = 0; i < drr.size(); ++i)
				drr.setMask(mask, i);
		}
	}

	Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots)
		: GeometryGeneratorOptimizingAlgorithm(shots)
		, m_shots(shots)
	{
		construct();
	}

	Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots, SharedImageSet* volume)
		: GeometryGeneratorOptimizingAlgorithm(shots)
		, m_shots(shots)
		, m_volume(volume)
	{
		construct();
		// Without a GL image for the volume no projector is created. The object stays usable for
		// configuration, but computeDrr returns null.
		if (m_volume && m_volume->gl(-1))
		{
			m_ownedProjector = std::make_unique<GlConeBeamForward>(*m_volume->gl(-1));
			m_projector = m_ownedProjector.get();
		}
	}

	Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots, GlConeBeamForward* projector)
		: GeometryGeneratorOptimizingAlgorithm(shots)
		, m_shots(shots)
		, m_projector(projector)
	{
		construct();
	}

	void Gl2D3DRegistration::construct()
	{
		for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_parameterMode, &p_drrMode, &p_useVolumeMatrix, &p_projMask,
																	   &p_drrMask, &p_halfResolution, &p_singleFrame, &p_multipleDRRs})
			p->setWriteDefault(true);
		p_parameterMode.setDefaultValue(ParameterMode::Detector);
		p_drrMode.setDefaultValue(DRRMode::Masked);
		for (Parameter<bool>* p : {&p_useVolumeMatrix, &p_projMask, &p_drrMask, &p_halfResolution, &p_singleFrame, &p_multipleDRRs})
			p->setDefaultValue(false);
		p_parameterMode.setAttribute("values", "Detector,Iso,Global");
		p_parameterMode.setParamType(kEnumParamType);
		p_drrMode.setAttribute("values", "Full,Masked");
		p_drrMode.setParamType(kEnumParamType);

		// A shared DRR takes its size from a single shot, so one shot whose descriptor differs
		// from shot 0 is enough to give each shot its own slot. Null or single-frame sets keep the
		// shared slot.
		if (m_shots)
			for (int i = 1; i < m_shots->size(); ++i)
				if (!m_shots->get(i)->descriptor().isApprox(m_shots->get(0)->descriptor(), 32 | 64))
				{
					LOG_INFO(kGl2D3DRegistrationCategory, "Enabling individual DRRs.");
					// Set before the value-changed handler below is connected, so no DRR is
					// allocated here; the slots grow when initDrr next runs.
					p_multipleDRRs = true;
					break;
				}

		// Mode 2 is the choice listed as Global NCC in configuration. This first entry must never
		// be removed, because similarityMeasure() and configuration dereference it unchecked.
		m_measures.push_back(std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, 2));
		m_measures.front()->setPatchSize(9, 1, 0);

		// Shots without metadata get no legacy record; compute refuses them.
		if (ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots))
		{
			if (metadata->usingLegacyGeometry())
			{
				// This snapshot is what reset() puts back. The sequential motion object supplies
				// the acceptance test when legacy shots are registered one by one.
				m_origPars = metadata->geometry();
				m_seqMotion = std::make_unique<SequentialMotion>(*m_shots);
			}
			else
				p_parameterMode.setAttribute("hidden", "true");
		}

		m_drrs.clear();
		// The slot exists but holds null, so drr() returns null until initDrr has filled it.
		m_drrs.emplace_back();

		if (m_shots)
			for (int i = 0; i < m_shots->size(); ++i)
				m_shots->get(i)->signalImageChanged.connect(this, [this, i](SharedImage*) {
					// In Masked mode the DRR mask is an IntensityMask made without the shot, so a
					// changed shot needs no new mask. In Full mode it can depend on the shot, and
					// with a shared DRR just the focused shot matters.
					if (p_drrMode.value() == DRRMode::Masked)
						return;
					if (i == focused() || p_multipleDRRs.value())
						setDrrZeroMask(p_drrMask.value(), i);
				});
		// The default optimiser is built for one mode: 17 parameters for Global, 6 for the others,
		// with different steps and selections. Dropping it makes the next run create one that
		// fits.
		p_parameterMode.signalValueChanged.connect(this, [this] { setOptimizer(nullptr); });
		p_multipleDRRs.signalValueChanged.connect(this, [this] { initDrr(); });
		for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_drrMode, &p_drrMask, &p_projMask})
			p->signalValueChanged.connect(this, [this] { setDrrZeroMask(p_drrMask.value(), -1); });
	}

	Gl2D3DRegistration::~Gl2D3DRegistration()
	{
		// The flag comes first so that initDrr and evaluate return at once if something still
		// calls them during teardown. The measures then release image 1 before the DRR sets they
		// point into are destroyed.
		m_destroying = true;
		disconnectAll();
		for (auto& m : m_measures)
			if (m)
				m->setImage1(nullptr);
		for (auto& d : m_drrs)
			if (d)
				dropDrr(std::move(d));
		m_drrs.clear();
	}

	bool Gl2D3DRegistration::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() != 2)
			return false;
		SharedImageSet* shots = data.getImage(Data::ImageSet, Data::XRay);
		if (!shots)
			shots = data.getImage(Data::Image2D, Data::XRay);
		SharedImageSet* volume = data.getImage(Data::Volume, Data::CT);
		if (!shots || !volume)
			return false;
		// The caller takes ownership of the new object. A null output turns the call into a mere
		// compatibility test.
		if (output)
			*output = new Gl2D3DRegistration(shots, volume);
		return true;
	}

	bool Gl2D3DRegistration::legacy() const
	{
		// Looked up at each call instead of cached, so the answer follows the metadata's present
		// state; missing metadata counts as not legacy.
		const ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots);
		return metadata && metadata->usingLegacyGeometry();
	}

	int Gl2D3DRegistration::focused() const { return m_shots ? m_shots->focusIndex() : 0; }

	void Gl2D3DRegistration::dropDrr(std::unique_ptr<SharedImageSet> drr)
	{
		// The set is passed by value, so the caller's slot is already empty while listeners run,
		// yet the set itself stays alive until they have returned.
		if (!drr)
			return;
		signalDrrDeleted.emitSignal(drr.get());
		drr.reset();
	}

	SimilarityMeasureWrapper* Gl2D3DRegistration::similarityMeasure(int i) const
	{
		return i >= 0 && i < int(m_measures.size()) ? m_measures[size_t(i)].get() : nullptr;
	}

	// ---- DRRs ----

	void Gl2D3DRegistration::initDrr()
	{
		// Runs at the start of each evaluation, so slots that still fit are kept and just missing
		// or wrongly sized ones are rebuilt.
		if (m_destroying || !m_shots)
			return;
		if (p_multipleDRRs.value())
		{
			// New entries are null and are filled in the loop below. At least one measure stays
			// even for an empty set, because measure 0 is the configuration template.
			m_drrs.resize(size_t(m_shots->size()));
			m_measures.resize(std::max<size_t>(1, size_t(m_shots->size())));
		}
		else
		{
			// The surplus sets are moved aside, their measures unbound and both vectors shrunk
			// before any set is dropped. Listeners of the deletion signal therefore see the final
			// slot count, and no measure is left pointing at a destroyed image.
			std::vector<std::unique_ptr<SharedImageSet>> taken;
			for (size_t i = 1; i < m_drrs.size(); ++i)
				taken.push_back(std::move(m_drrs[i]));
			for (size_t i = 1; i < m_measures.size(); ++i)
				if (m_measures[i])
					m_measures[i]->setImage1(nullptr);
			m_drrs.resize(std::min<size_t>(m_drrs.size(), 1));
			m_measures.resize(1);
			for (auto& d : taken)
				dropDrr(std::move(d));
		}
		if (m_drrs.empty())
			return;
		const ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots);
		for (size_t i = 0; i < m_drrs.size(); ++i)
		{
			// Repeated here so that a change of the metadata's scaling or i0 reaches the projector
			// at the next evaluation.
			if (m_projector && metadata)
				m_projector->setIntensityScaling(metadata->globalScaling(), metadata->i0());
			SharedImage* shot = m_shots->get(p_multipleDRRs.value() ? int(i) : -1);
			if (!shot)
				continue;
			const ImageDescriptor& sd = shot->descriptor();
			const int f = p_halfResolution.value() ? 2 : 1;
			// Integer division rounds down: a shot 1001 pixels wide gives 500 at half resolution.
			// The lower bound of 1 keeps a one-pixel dimension from becoming 0.
			const int width = std::max(1, sd.width / f), height = std::max(1, sd.height / f);
			SimilarityMeasureWrapper* measure = similarityMeasure(int(i));
			// A slot that keeps its DRR and whose measure already has an image 1 is left alone,
			// which avoids a rebind in each evaluation.
			bool rebind = !measure || !measure->image1() || !m_drrs[i];
			if (m_drrs[i])
			{
				const GlImage* gl = m_drrs[i]->gl(0);
				if (!gl || gl->descriptor().width != width || gl->descriptor().height != height || gl->descriptor().channels != sd.channels)
				{
					// Unbind before the set is dropped, or the measure would keep a pointer to a
					// destroyed image.
					if (measure && measure->image1() == m_drrs[i]->get(0))
						measure->setImage1(nullptr);
					dropDrr(std::move(m_drrs[i]));
					rebind = true;
				}
			}
			if (!m_drrs[i])
			{
				ImageDescriptor d(PixelType::Float, width, height, 1, sd.channels);
				const Eigen::Vector3d extent = sd.extent();
				// The DRR covers the same physical area as the shot: an extent of 300 over 500
				// pixels gives a spacing of 0.6, whatever the shot's own pixel count.
				d.setSpacing(extent.x() / width, extent.y() / height, extent.z(), sd.isMetric);
				auto drr = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::make_unique<GlImage>(d)));
				bool topDown = true;
				if (m_shots->properties().param("topDown", topDown))
					drr->properties().setParam("topDown", topDown);
				m_drrs[i] = std::move(drr);
				// The slot must be filled first, since setDrrZeroMask skips empty ones.
				setDrrZeroMask(p_drrMask.value(), int(i));
			}
			if (rebind)
			{
				if (!m_measures[i])
				{
					// A measure added for a further shot copies mode and settings from measure 0,
					// so that similarities averaged over the shots are comparable.
					m_measures[i] = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, m_measures.front()->mode());
					Properties config;
					m_measures.front()->configuration(&config);
					m_measures[i]->configure(&config);
				}
				m_measures[i]->setImage1(nullptr);
				m_measures[i]->setImage1(m_drrs[i]->get(0));
			}
		}
	}

	void Gl2D3DRegistration::setDrrZeroMask(bool on, int frame)
	{
		if (!m_shots)
			return;
		// Resolved once, so that the slot and the shot's mask below belong to the same shot.
		const int resolved = resolveFrame(frame);
		for (size_t i = 0; i < m_drrs.size(); ++i)
		{
			if (!m_drrs[i])
				continue;
			// With individual DRRs just the shot's own slot changes. A shared DRR is updated for
			// whichever shot is asked for, which is why Full mode calls this again before each
			// shot is scored.
			if (p_multipleDRRs.value() && int(i) != resolved)
				continue;
			SharedImageSet& drr = *m_drrs[i];
			if (p_drrMask.value())
			{
				// The shot's mask is used just with projMask in Full mode; in the other cases the
				// DRR gets an intensity mask at 0. If installing the shot's mask fails, the DRR
				// keeps the mask it had.
				std::shared_ptr<Mask> shotMask = p_projMask.value() ? m_shots->mask(resolved) : nullptr;
				if (!shotMask || p_drrMode.value() == DRRMode::Masked)
					setDrrMask(drr, std::make_shared<IntensityMask>(PixelType::Float, 0.0f));
				else if (DrrZeroMask::install(*m_shots, resolved, shotMask, drr))
					setDrrMask(drr, drr.mask(-1));
			}
			else
				setDrrMask(drr, nullptr);
			if (SimilarityMeasureWrapper* measure = similarityMeasure(int(i)))
			{
				// The image pointer is unchanged although its mask is new, so the measure is taken
				// through null to make this a fresh binding.
				measure->setImage1(nullptr);
				measure->setImage1(drr.get(0));
			}
		}
		p_drrMask = on;
	}

	SharedImageSet* Gl2D3DRegistration::drr(int frame) const
	{
		if (m_drrs.empty())
			return nullptr;
		if (!p_multipleDRRs.value())
			return m_drrs.front().get();
		const int k = m_shots ? resolveFrame(frame) : 0;
		if (k < 0)
			return m_drrs.front().get();
		// With 5 slots, frame 7 yields slot 4, so slots not yet grown to the number of shots
		// cannot cause an out-of-range access.
		return m_drrs[std::min(size_t(k), m_drrs.size() - 1)].get();
	}

	SharedImageSet* Gl2D3DRegistration::computeDrr(int frame)
	{
		if (!m_shots)
			return nullptr;
		// Resolved up front so that the slot, the projection matrix and the mask all refer to the
		// same shot.
		frame = resolveFrame(frame);
		SharedImageSet* target = drr(frame);
		if (!m_projector || !target || !target->gl(0))
			return nullptr;
		// Set again for each rendering, so a change of the volume set's focused image takes effect
		// without a new projector.
		if (m_volume && m_volume->gl(-1))
			m_projector->setVolume(m_volume->gl(-1));
		Eigen::Matrix4d P = GeometryUtils::matrixGlToImage(*m_shots, frame);
		if (p_useVolumeMatrix.value() && m_volume)
		{
			const Eigen::Matrix4d M = m_volume->matrix(-1);
			// The inverse acts on a point before the projection does: with a volume matrix that
			// shifts by 10 along x, a point at x = 10 reaches P as x = 0. For an identity matrix P
			// stays exactly as it was.
			if (!isIdentity(M))
				P = P * M.inverse();
		}
		// Passing null in Full mode also clears a mask left from an earlier Masked rendering.
		m_projector->setMask(p_drrMode.value() == DRRMode::Masked ? m_shots->mask(frame) : nullptr);
		if (const ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots))
		{
			const ConeBeamGeometry& g = metadata->geometry();
			if (metadata->usingLegacyGeometry())
			{
				if (g.m_useFanBeam)
					m_projector->setUseFanBeam(true, g.m_pars[3]);
			}
			else if (const auto* detector = DetectorPropertiesDataComponent::get(*m_shots);
					 detector && detector->p_curvature.value() == DetectorPropertiesDataComponent::FANFLAT)
				m_projector->setUseFanBeam(g.m_useFanBeam, g.m_pars[3]);
		}
		m_projector->compute(target->gl(0), P, nullptr, nullptr);
		// The projector wrote straight into the GL image, so the shared image has to be told that
		// its GL side changed.
		target->get(0)->setDirtyGl();
		return target;
	}

	SharedImageSet* Gl2D3DRegistration::computeDrr(int frame, const Eigen::Matrix4d& iso, bool flag)
	{
		ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots);
		if (!m_projector || !drr(frame) || !metadata)
			return nullptr;
		ConeBeamGeometry& g = metadata->geometry();
		// The parameter array itself is kept, so that the iso matrix comes back bit for bit.
		const auto savedPars = g.m_pars;
		const double savedScale = m_projector->intensityScale(), savedI0 = m_projector->i0();
		// With i0 = 50000 the temporary value is 0, with i0 = 0 it is 1, which flips between
		// intensities and line integrals. The inner computeDrr does not set the scaling itself, so
		// this value holds for the rendering.
		if (flag)
			m_projector->setIntensityScaling(metadata->globalScaling(), metadata->i0() > 0.0 ? 0.0 : 1.0);
		g.setIsoMatrix(iso);
		SharedImageSet* result = computeDrr(frame);
		// Reached also when the rendering returned null, so a failed call leaves the geometry
		// unchanged too.
		g.m_pars = savedPars;
		if (flag)
			m_projector->setIntensityScaling(savedScale, savedI0);
		return result;
	}

	void Gl2D3DRegistration::setLocalSimilarityImage(bool on)
	{
		// Switching on twice keeps the existing set and its content. It is filled while the
		// focused shot is scored, and just when the measure is the local NCC.
		if (on && !m_similarityImage)
			m_similarityImage = std::make_unique<SharedImageSet>();
		else if (!on)
			m_similarityImage.reset();
	}

	void Gl2D3DRegistration::setWeightImages(const std::vector<SharedImage*>& weights)
	{
		// The pointers are borrowed. A single weight serves each shot; with several, the shot's
		// index picks one, so with 4 weights shot 5 has none. Passing back the list from
		// weightImages() skips the copy but still sends the signal, which can announce changed
		// weight content.
		if (&weights != &m_weights)
			m_weights = weights;
		signalWeightsChanged.emitSignal();
	}

	void Gl2D3DRegistration::similarityMeasureChanged() const
	{
		Properties config;
		m_measures.front()->configuration(&config);
		for (size_t i = 1; i < m_measures.size(); ++i)
			if (m_measures[i])
				m_measures[i]->configure(&config);
		const_cast<Gl2D3DRegistration*>(this)->signalParametersChanged.emitSignal();
	}

	void Gl2D3DRegistration::resetInternalSimilarityImage2()
	{
		for (auto& m : m_measures)
			if (m && m->image2())
			{
				SharedImage* image = m->image2();
				// Detaching and reattaching the same shot makes the measure take it up anew, which
				// setting an unchanged pointer alone might not do.
				m->setImage2(nullptr);
				m->setImage2(image);
			}
	}

	void Gl2D3DRegistration::reset()
	{
		// Restores the whole geometry, per-frame parameters included. Without a snapshot, as for
		// modern geometry until resetOrigParams is called, nothing happens.
		if (ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots); metadata && m_origPars)
			metadata->geometry() = *m_origPars;
	}

	void Gl2D3DRegistration::resetOrigParams()
	{
		if (ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_shots))
			m_origPars = metadata->geometry();
	}

	// ---- configuration ----

	void Gl2D3DRegistration::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		GeometryGeneratorOptimizingAlgorithm::configuration(properties);
		if (Properties* optimizer = properties->subProperties("Optimizer"))
		{
			Properties::Attributes attributes = optimizer->attributes();
			// Added to a copy of the existing attributes, so those set by the base class survive.
			attributes.emplace_back("hidden", "true");
			optimizer->setAttributes(attributes);
		}
		Properties* measure = properties->subProperties("similarityMeasure", true);
		// Measure 0 speaks for all of them, since configure hands the same settings to each.
		m_measures.front()->configuration(measure);
		// The measure is chosen by name: the two the registration offers.
		measure->setParamType("mode", PropertiesDetail::TypeChoice);
		setChoiceAttributes(*measure, "mode", {{"Global NCC", 2}, {"Local NCC", 3}});
	}

	void Gl2D3DRegistration::configure(const Properties* properties)
	{
		if (!properties)
			return;
		{
			// The base class and the measures may announce changes of their own. Blocking them
			// until the scope ends leaves listeners with one signal, sent once all measures agree.
			SignalBlocker block(signalParametersChanged);
			GeometryGeneratorOptimizingAlgorithm::configure(properties);
			const Properties* measure = properties->subProperties("similarityMeasure");
			for (auto& m : m_measures)
				if (m)
					m->configure(measure);
		}
		signalParametersChanged.emitSignal();
	}

	// Empty even after a successful run, because the result is written into the geometry held by
	// the shots' metadata.
	OwningDataList Gl2D3DRegistration::takeOutput() { return OwningDataList(); }
}
