/*
 * Hands the solution to a machine-learning algorithm from the factory registry and puts the output
 * frames back into it. The steps depend on each other: instantiate, configure, compute, check the
 * status, extract the image, compare the sizes. Frames are replaced only after the last check, so
 * an early return never leaves the solution half replaced.
 */
#include "ct/reconstruction/handlers/MLVolumeInference.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Algorithm.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <utility>

namespace Ostrelan::CT
{
	MLVolumeInference::MLVolumeInference(std::string configPath, Event target)
		: EventHandlerWithTarget(target)
		, m_configPath(std::move(configPath))
	{
	}

	MLVolumeInference::~MLVolumeInference() = default;

	void MLVolumeInference::computeEvent(SharedImageSet& solution, Progress* progress)
	{
		const DataList data(std::vector<Data*>{&solution});
		std::unique_ptr<Algorithm> model = FactoryRegistry::get().instantiateAlgorithm("ML.MachineLearningModel", data);
		if (!model)
		{
			LOG_ERROR("", "Failed to find 'Apply Machine Learning Model'. Either ML plugin is not registered or data is not compatible.");
			return;
		}
		model->setProgress(progress);
		Properties settings;
		settings.setParam("configPath", m_configPath);
		model->configure(&settings);
		model->compute();
		// A model the user stopped is no failure to go on past: the solve ends cancelled, not as a success
		// without the model's step.
		if (model->status() == Algorithm::Cancelled)
		{
			LOG_INFO("", "The machine-learning model was cancelled; the solution is left unchanged.");
			fail(Status::Cancelled);
			return;
		}
		// Unlike a cancelled run, a failed one is logged without calling fail, so this handler
		// does not end the solve over it.
		if (model->status() != Algorithm::Success)
		{
			LOG_ERROR("", "The machine-learning model failed (status " << model->status() << "); the solution is left unchanged.");
			return;
		}
		OwningDataList output = model->takeOutput();
		// The extracted set is owned here and destroyed on return; frames placed in the solution
		// survive because they are shared.
		const std::unique_ptr<SharedImageSet> result = output.extractFirstImage(Data::AnyKind, Data::AnyModality);
		if (!result)
		{
			LOG_ERROR("", "Failed to return output from prediction engine.");
			return;
		}
		// Fewer frames are accepted: 3 output frames for a solution of 10 replace frames 0 to 2
		// and leave 3 to 9 alone. More would index past the end of the solution.
		if (result->size() > solution.size())
		{
			LOG_ERROR("", "The machine-learning model returned " << result->size() << " frames for a solution of " << solution.size()
																	<< "; the solution is left unchanged.");
			return;
		}
		for (int i = 0; i < result->size(); ++i)
			solution.replace(i, result->getShared(i));
	}
}
