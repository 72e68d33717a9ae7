/*
 * Checks the angle range and step, then lets the Radon2D member compute the sinograms and takes
 * over its status. Settings are judged in two stages: configure restores unusable single values,
 * while the order of the two angles is judged by settingConflict, which compute asks again before
 * it starts. The input set is held by plain pointer and must outlive the algorithm.
 */
#include "ct/simulation/RadonTransformAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <sstream>

namespace Ostrelan::CT
{
	RadonTransformAlgorithm::RadonTransformAlgorithm(SharedImageSet& input)
		: m_input(&input)
	{
		// The text form of kSmallestStep; the two have to change together.
		p_stepAngle.setAttribute("min", "0.001");
	}

	RadonTransformAlgorithm::~RadonTransformAlgorithm() = default;

	bool RadonTransformAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* input = data.getImage(Data::Image2D, Data::AnyModality);
		if (!input)
			input = data.getImage(Data::ImageSet, Data::AnyModality);
		if (!input || !input->get(-1) || input->get(-1)->descriptor().channels != 1)
			return false;
		// With a null out the call only tests whether the data fit.
		if (out)
			*out = new RadonTransformAlgorithm(*input);
		return true;
	}

	void RadonTransformAlgorithm::configure(const Properties* properties)
	{
		// Read before the base class overwrites them, so that refused values can be put back.
		const double minimum = p_minimumAngle.value(), maximum = p_maximumAngle.value(), step = p_stepAngle.value();
		Algorithm::configure(properties);
		if (!std::isfinite(p_minimumAngle.value()) || !std::isfinite(p_maximumAngle.value()))
		{
			LOG_ERROR("CT.RadonTransform", "The angles must be finite numbers; they stay " << minimum << " to " << maximum << ".");
			// Both angles go back even if only one was bad, so the old range stays whole.
			p_minimumAngle = minimum;
			p_maximumAngle = maximum;
		}
		// The negated comparison also catches NaN; infinity would pass it and needs the second
		// test.
		if (!(p_stepAngle.value() >= kSmallestStep) || !std::isfinite(p_stepAngle.value()))
		{
			LOG_ERROR("CT.RadonTransform", "The angle step must be a number of at least " << kSmallestStep << " degrees; it stays " << step << ".");
			p_stepAngle = step;
		}
	}

	std::optional<AlgorithmInputChecks::Misfit> RadonTransformAlgorithm::settingConflict() const
	{
		// Equal angles are no conflict: 90 to 90 passes.
		if (!(p_minimumAngle.value() > p_maximumAngle.value()))
			return std::nullopt;
		std::ostringstream reason;
		reason << "the first angle " << p_minimumAngle.value() << " lies above the last, \"maximumAngle\" " << p_maximumAngle.value()
			   << ", so the range holds no angle";
		return Misfit{"minimumAngle", reason.str()};
	}

	void RadonTransformAlgorithm::compute()
	{
		if (const std::optional<Misfit> conflict = settingConflict())
		{
			LOG_ERROR("CT.RadonTransform", "No sinogram: " << conflict->reason << ".");
			// Drops an earlier sinogram, so takeOutput cannot hand it out as this run's result.
			m_output.reset();
			setStatus(InvalidInput);
			return;
		}
		m_radon.setProgress(progress());
		m_output = m_radon.forward(*m_input, float(p_minimumAngle.value()), float(p_maximumAngle.value()), float(p_stepAngle.value()));
		setStatus(m_radon.status());
		signalOutputChanged.emitSignal();
	}

	OwningDataList RadonTransformAlgorithm::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		return list;
	}
}
