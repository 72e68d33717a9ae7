#pragma once

#include "ct/reconstruction/handlers/EventHandlerWithTarget.h"

#include <string>

namespace Ostrelan::CT
{
	/// Runs a trained machine-learning model on the solution at its target event: the host algorithm
	/// "ML.MachineLearningModel", configured with "configPath", and puts the model's output frames in place
	/// of the solution's frames with the same indices (sharing them). A missing model runner, a failed run, no
	/// output or more output frames than the solution has are logged and leave the solution as it was. A
	/// cancelled run leaves it as it was too and ends the solve with Status::Cancelled. No solver installs it
	/// by default.
	class MLVolumeInference : public EventHandlerWithTarget
	{
	public:
		MLVolumeInference(std::string configPath, Event target);
		MLVolumeInference(const MLVolumeInference&) = default;
		MLVolumeInference& operator=(const MLVolumeInference&) = default;
		~MLVolumeInference() override;

		const std::string& configPath() const { return m_configPath; }

	protected:
		void computeEvent(SharedImageSet& solution, Progress* progress) override;

	private:
		std::string m_configPath;
	};
}
