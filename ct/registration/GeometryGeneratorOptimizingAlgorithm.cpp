/*
 * Tunes the selected geometry generator of a projection set by letting an optimiser vary its
 * parameters. Choosing a generator id swaps the generator in the set's metadata and drops the
 * optimiser; compute makes a new one when needed, wraps the generator's parameters and hands over
 * to optimizeWrapped. The optimiser calls back into this object for the cost, so m_wrapper must be
 * in place before it runs. In sequential mode this happens once per selected frame, with the
 * selection narrowed to that frame.
 */
#include "ct/registration/GeometryGeneratorOptimizingAlgorithm.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryGenerator.h"
#include "ct/data/RelativeGlobalTransformationGenerator.h"
#include "ct/registration/QuietSelection.h"
#include "ct/registry/Factory.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"

#include "host/core/Log.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/ParameterWrapperBase.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kGeometryGeneratorOptimizingAlgorithmCategory = "";
		constexpr int kGeometryGeneratorOptimizingAlgorithmBobyqa = 34;
	}

	GeometryGeneratorOptimizingAlgorithm::GeometryGeneratorOptimizingAlgorithm(SharedImageSet* projections)
		: m_projections(projections)
	{
		p_generatorId.setDefaultValue(std::string("none"));
		p_generatorId.setWriteDefault(true);
		p_sequentialMode.setDefaultValue(false);
		p_sequentialMode.setWriteDefault(true);
		p_generatorId.setParamType(9);
		std::string values;
		for (const std::string& id : Singleton<GeometryGeneratorFactory>::instance().availableTypes())
			values += (values.empty() ? "" : ",") + id;
		p_generatorId.setAttribute("values", values + ",none");
		// Connected after the defaults and attributes are set, so setting them up does not run
		// onGeneratorChosen.
		p_generatorId.signalValueChanged.connect(this, [this] { onGeneratorChosen(); });

		const ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_projections);
		if (!metadata || metadata->usingLegacyGeometry())
		{
			p_generatorId.setAttribute("hidden", "true");
			p_sequentialMode.setAttribute("hidden", "true");
		}
	}

	GeometryGeneratorOptimizingAlgorithm::~GeometryGeneratorOptimizingAlgorithm()
	{
		disconnectAll();
	}

	void GeometryGeneratorOptimizingAlgorithm::onGeneratorChosen()
	{
		// The optimiser's dimension and parameter names came from the previous generator, so it
		// cannot serve the next one.
		setOptimizer(nullptr);
		ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_projections);
		if (!metadata)
			return;
		if (!m_addedKey.empty())
		{
			metadata->removeGenerator(m_addedKey);
			m_addedKey.clear();
		}
		const std::string id = p_generatorId.value();
		// A generator of this kind is already selected, so none is added and m_addedKey stays
		// empty; a later choice therefore leaves that generator in place.
		if (const auto* selected = metadata->selectedGenerator(); selected && selected->get() && (*selected)->id() == id)
			return;
		// "none" and unknown ids give no generator (the registry logs unknown ones): the choice ends with the
		// previous generator removed.
		std::unique_ptr<GeometryGenerator> generator = Singleton<GeometryGeneratorFactory>::instance().create(
			id, std::cref(static_cast<const SharedImageSet&>(*m_projections)));
		if (!generator)
			return;
		if (auto* relative = dynamic_cast<RelativeGlobalTransformationGenerator*>(generator.get()))
			relative->p_transformationSetup->p_useIsoCenterParameters = true;
		generator->signalParametersChanged.connect(this, [this] { signalParametersChanged.emitSignal(); });
		// The metadata takes ownership; the key is what lets the next choice remove this generator
		// again.
		m_addedKey = metadata->addGenerator(std::move(generator), true, true);
	}

	std::shared_ptr<Optimizer> GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer() const
	{
		ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_projections);
		if (!metadata || metadata->usingLegacyGeometry())
		{
			LOG_ERROR(kGeometryGeneratorOptimizingAlgorithmCategory, "Legacy geometry detected, cannot create optimizer");
			return nullptr;
		}
		if (p_generatorId.value() == "none")
			return nullptr;
		auto* selected = metadata->selectedGenerator();
		if (!selected || !selected->get())
		{
			LOG_ERROR(kGeometryGeneratorOptimizingAlgorithmCategory, "No generator selected");
			return nullptr;
		}
		// A sequential run optimises one frame at a time, so the dimension and names are taken
		// from a wrapper made with only frame 0 selected. The narrowed selection has to outlive
		// the creation of the wrapper.
		std::unique_ptr<QuietSelection> single;
		if (p_sequentialMode.value())
			single = std::make_unique<QuietSelection>(*m_projections, Selection::fromFirstLastSkip(0, 0, 0));
		std::unique_ptr<ParameterWrapperBase> wrapper = (*selected)->createParameterWrapper(*m_projections);
		const int n = wrapper ? wrapper->dim() : 0;
		std::vector<std::string> names;
		for (int i = 0; i < n; ++i)
			names.push_back(wrapper->name(i));
		auto optimizer = std::make_shared<OptimizerNL>(n, kGeometryGeneratorOptimizingAlgorithmBobyqa);
		optimizer->setTolerance(0.01);
		optimizer->setInitialStep(1.0);
		// Zero sets no cap on evaluations, which leaves the tolerance to end a run that is not
		// cancelled.
		optimizer->setMaxEvaluations(0);
		optimizer->setLogging(0, 1);
		optimizer->setParamNames(names);
		optimizer->setProgress(progress());
		return optimizer;
	}

	void GeometryGeneratorOptimizingAlgorithm::optimizeWrapped()
	{
		// The optimiser must have been made for this same dimension, since it reads and writes x
		// through a bare pointer. The array carries the start values in and the best point out.
		const int n = m_wrapper->dim();
		std::vector<double> x(size_t(n), 0.0);
		m_wrapper->serialize(x.data());
		optimizer()->execute(x.data());
		// The best point, not the last trial.
		m_wrapper->deserialize(x.data());
	}

	void GeometryGeneratorOptimizingAlgorithm::compute()
	{
		// Set first so that the early returns below report failure; the ends of both modes
		// overwrite it.
		setStatus(Error);
		// An optimiser set beforehand is kept, but its direction and cost function are replaced
		// below.
		if (!optimizer())
			setOptimizer(createDefaultOptimizer());
		if (!optimizer())
		{
			LOG_ERROR(kGeometryGeneratorOptimizingAlgorithmCategory, "No optimizer to run");
			return;
		}
		optimizer()->setMinimize(false);
		optimizer()->setCostFunction(this);
		ConeBeamMetadata* metadata = ConeBeamMetadata::find(m_projections);
		auto* selected = metadata ? metadata->selectedGenerator() : nullptr;
		// Needed even though createDefaultOptimizer checks the same, because an optimiser that was
		// already set skips that check.
		if (!selected || !selected->get())
		{
			LOG_ERROR(kGeometryGeneratorOptimizingAlgorithmCategory, "No generator selected");
			return;
		}
		if (!p_sequentialMode.value())
		{
			// Kept as a member because the subclass's evaluate reaches it through
			// parameterWrapper() while the optimiser runs.
			m_wrapper = (*selected)->createParameterWrapper(*m_projections);
			optimizeWrapped();
			// Cancel keeps the best point so far and says so, so that a caller with more to do stops too.
			const auto* nl = dynamic_cast<const OptimizerNL*>(optimizer().get());
			const bool canceled = (nl && nl->wasCanceled()) || (progress() && progress()->wasCanceled());
			setStatus(canceled ? Cancelled : Success);
			return;
		}
		const Selection s = m_projections->selection();
		// The walk moves the focus frame by frame; listeners see none of it, and the selection with its
		// focus comes back at the end.
		QuietSelection whole(*m_projections, s);
		Progress::Task task(progress(), m_projections->size(), "Sequential optimization...");
		// No selection means the whole set. The range may have gaps: with frames 2, 4 and 5
		// selected, i runs from 2 to 5 and frame 3 is skipped below.
		const int first = s.isNone() ? 0 : s.firstSelected();
		const int last = s.isNone() ? m_projections->size() - 1 : s.lastSelected();
		bool canceled = false;
		for (int i = first; i <= last; ++i)
		{
			{
				SignalBlocker block(m_projections->signalSelectionChanged);
				m_projections->setFocus(i);
			}
			// Progress counts frame indices of the whole set, so a walk over frames 4 to 6 of 10
			// starts at step 4.
			task.setCurrentStep(i);
			// Tested before the frame is touched, so a cancel seen here leaves this frame and the
			// later ones as they were.
			if (task.wasCanceled() || (progress() && progress()->wasCanceled()))
			{
				canceled = true;
				break;
			}
			// EmptyIsAll matches the range above: without a selection, every frame is optimised.
			if (!s.isSelected(i, Selection::EmptyIsAll))
				continue;
			Selection single = m_projections->selection();
			single.setSingle(m_projections->focus());
			// Narrows the selection before the wrapper is made, so that it covers this frame
			// alone; the scope ends with the iteration, after the best point is written back.
			QuietSelection scope(*m_projections, single);
			m_wrapper = (*selected)->createParameterWrapper(*m_projections);
			optimizeWrapped();
		}
		// A cancel keeps the frames done.
		setStatus(canceled ? Cancelled : Success);
	}
}
