/*
 * Joins the selected frames of several cone-beam sets into one set by sharing the images and
 * rewriting each frame's geometry as a pair of stored matrices. compute drives it: planFrames
 * checks the inputs and lists the frames, warnAboutMixedInputs reports differences, and combine
 * builds the result from the list. The last two dereference the first input unchecked, so they may
 * run only after planFrames has returned true. The inputs are borrowed pointers and have to stay
 * alive until the run is over.
 */
#include "ct/io/CombineConeBeamData.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCombineConeBeamDataCategory = "CT.CombineConeBeamData";

		// Only V has to be invertible, because only V is ever inverted; P merely has to be finite.
		bool usableSplit(const Eigen::Matrix4d& P, const Eigen::Matrix4d& V)
		{
			return P.allFinite() && V.allFinite() && Eigen::FullPivLU<Eigen::Matrix4d>(V).isInvertible();
		}

		/// How an input reads in a message: its number from 1, its name, its frames' size and what they hold
		/// (line integrals when its "i0" is 0, detector intensities otherwise).
		std::string describeInput(const SharedImageSet& input, size_t k)
		{
			std::ostringstream text;
			text << "input " << k + 1;
			if (!input.name().empty())
				text << " \"" << input.name() << "\"";
			// An empty set has no frame 0 to ask, so it is described as 0 x 0.
			const Eigen::Vector3i d = input.empty() ? Eigen::Vector3i::Zero() : input.get(0)->dimensions();
			text << " (" << d.x() << " x " << d.y() << " frames of "
				 << (ConeBeamMetadata::get(input).i0() == 0.0 ? "line integrals" : "detector intensities") << ")";
			return text.str();
		}

		/// The legacy geometry that carries the combined frames: the first input's device parameters,
		/// without anything that would move a stored frame again (per-frame motion, tracking, per-frame iso
		/// matrices, volume placement), so that frame k's full projection is exactly P_k · V_k.
		ConeBeamGeometry storedMatrixGeometry(const ConeBeamGeometry& first)
		{
			ConeBeamGeometry G = first;
			G.m_projMatrices.clear();
			G.m_modelViewMatrices.clear();
			G.m_frameIsoMatrices.clear();
			G.m_framePars.clear();
			G.m_framePars.clearTracking();
			G.setIsoOffset(Eigen::Vector3d::Zero());
			G.m_pars[ConeBeamGeometry::ReconRotX] = 0.0;
			G.m_pars[ConeBeamGeometry::ReconRotY] = 0.0;
			G.m_pars[ConeBeamGeometry::AngleStart] = 0.0;
			// The copy brings along the first input's flag, whichever way it was set; the stored
			// matrices count only with it on.
			G.m_useMatrices = true;
			return G;
		}
	}

	/// One frame of the result: where it comes from and its geometry as stored matrices.
	struct CombineConeBeamData::FramePlan
	{
		const SharedImageSet* input;
		int frame;
		Eigen::Matrix4d projection;
		Eigen::Matrix4d modelView;
	};

	CombineConeBeamData::CombineConeBeamData(std::vector<SharedImageSet*> inputs)
		: m_inputs(std::move(inputs))
	{
	}

	CombineConeBeamData::~CombineConeBeamData() = default;

	bool CombineConeBeamData::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		std::vector<SharedImageSet*> sets = data.getImages(Data::Image2D, Data::XRay);
		for (SharedImageSet* set : data.getImages(Data::ImageSet, Data::XRay))
			sets.push_back(set);
		// The second test refuses lists with foreign entries: two X-ray sets beside a volume give
		// 2 sets but 3 entries.
		if (sets.size() < 2 || int(sets.size()) != data.size())
			return false;
		for (const SharedImageSet* set : sets)
			if (!Utils::isConeBeamData(*set))
				return false;
		// Without a target pointer the call is a mere test; with one, the caller receives an
		// object made with new.
		if (algorithm)
			*algorithm = new CombineConeBeamData(sets);
		return true;
	}

	std::optional<std::vector<Eigen::Vector2i>> CombineConeBeamData::outputFrameSizes() const
	{
		std::vector<Eigen::Vector2i> sizes;
		for (const SharedImageSet* input : m_inputs)
		{
			if (!input)
				return std::nullopt;
			// Walks inputs and selections in the same order as planFrames, so entry k is the size
			// of result frame k.
			const Selection selection = input->selection();
			for (int j = 0; j < input->size(); ++j)
				if (selection.isSelected(j))
					sizes.push_back(input->get(j)->dimensions().head<2>());
		}
		return sizes;
	}

	// Appends to the plan as it goes. After a false return the plan may still hold frames of
	// earlier inputs and must be dropped, as compute does.
	bool CombineConeBeamData::planFrames(std::vector<FramePlan>& plan) const
	{
		if (m_inputs.empty())
		{
			LOG_WARN(kCombineConeBeamDataCategory, "There is nothing to combine.");
			return false;
		}
		for (size_t k = 0; k < m_inputs.size(); ++k)
		{
			const SharedImageSet* input = m_inputs[k];
			if (!input || !Utils::isConeBeamData(*input))
			{
				LOG_WARN(kCombineConeBeamDataCategory, "Input " << k << " is not cone-beam data; nothing was combined.");
				return false;
			}
			const ConeBeamMetadata& metadata = ConeBeamMetadata::get(*input);
			const Selection selection = input->selection();
			const int n = input->size();
			for (int j = 0; j < n; ++j)
			{
				if (!selection.isSelected(j))
					continue;
				FramePlan f{input, j, {}, {}};
				if (metadata.usingLegacyGeometry())
				{
					f.modelView = metadata.geometry().modelMatrix(j, n);
					// The legacy geometry yields the full product P · V, so P is recovered by
					// multiplying with the inverse of V from the right. Both calls need the set's
					// full frame count n, not the number of selected frames.
					const Eigen::Matrix4d full = metadata.geometry().matrix(j, n);
					if (usableSplit(full, f.modelView))
						f.projection = full * f.modelView.inverse();
				}
				else
					std::tie(f.projection, f.modelView) = GeometryUtils::matrixComponentsGl(*input, j);
				if (!usableSplit(f.projection, f.modelView))
				{
					LOG_WARN(kCombineConeBeamDataCategory, "Frame " << j << " of input " << k << " has no usable geometry; nothing was combined.");
					return false;
				}
				plan.push_back(f);
			}
		}
		return true;
	}

	void CombineConeBeamData::warnAboutMixedInputs() const
	{
		// Frames of another size or of another kind (line integrals beside intensities) are joined as
		// they are, but whatever runs on the result next takes them for one kind and one size: said once,
		// naming the first input that differs from the first one.
		const SharedImageSet& first = *m_inputs.front();
		const auto kind = [](const SharedImageSet& set) { return ConeBeamMetadata::get(set).i0() == 0.0; };
		const auto size = [](const SharedImageSet& set) {
			return set.empty() ? Eigen::Vector2i(Eigen::Vector2i::Zero()) : Eigen::Vector2i(set.get(0)->dimensions().head<2>());
		};
		for (size_t k = 1; k < m_inputs.size(); ++k)
		{
			const SharedImageSet& other = *m_inputs[k];
			const bool otherKind = kind(other) != kind(first);
			// Frame 0 stands for its whole set here, whether or not it is selected.
			const bool otherSize = size(other) != size(first);
			if (!otherKind && !otherSize)
				continue;
			LOG_WARN(kCombineConeBeamDataCategory, "Combining " << describeInput(first, 0) << " with " << describeInput(other, k)
																<< ": the result mixes "
																<< (otherKind && otherSize ? "frame sizes and kinds of values"
																	: otherKind				 ? "kinds of values"
																							 : "frame sizes")
																<< ", and takes the first input's \"i0\" for every frame");
			return;
		}
	}

	// Takes a non-empty input list for granted, since the first input supplies the folder,
	// scaling, "i0" and device parameters for the whole result.
	std::unique_ptr<SharedImageSet> CombineConeBeamData::combine(const std::vector<FramePlan>& plan) const
	{
		std::unique_ptr<SharedImageSet> result = Utils::makeConeBeamData();
		ConeBeamMetadata& M = ConeBeamMetadata::get(*result);
		const ConeBeamMetadata& first = ConeBeamMetadata::get(*m_inputs.front());
		ConeBeamGeometry G = storedMatrixGeometry(first.geometry());
		M.p_folder = first.p_folder.value();
		M.p_globalScaling = first.p_globalScaling.value();
		M.p_i0 = first.p_i0.value();
		for (const FramePlan& f : plan)
		{
			// Image and matrices are appended in the same pass, which keeps entry k of both matrix
			// lists belonging to frame k of the result. Skipping a frame in one of the three would
			// shift the geometry of those behind it.
			result->add(f.input->getShared(f.frame));
			G.m_projMatrices.push_back(f.projection);
			G.m_modelViewMatrices.push_back(f.modelView);
			// The frame was just added, so its index is size() - 1; frames of inputs without
			// timestamps get none set.
			if (f.input->hasTimestamps())
				result->setTimestamp(f.input->timestamp(f.frame), result->size() - 1);
		}
		M.geometry() = std::move(G);
		return result;
	}

	void CombineConeBeamData::compute()
	{
		setStatus(Running);
		// Dropped before the checks, so that a refused run cannot hand out the result of an
		// earlier one.
		m_output.reset();
		std::vector<FramePlan> plan;
		if (!planFrames(plan))
		{
			setStatus(InvalidInput);
			return;
		}
		warnAboutMixedInputs();
		m_output = combine(plan);
		setStatus(Success);
	}

	OwningDataList CombineConeBeamData::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
