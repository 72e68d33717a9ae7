#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"

#include "ct/data/ConeBeamDataUtils.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/TextFile.h"
#include "host/gl/GlFilterSet.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/Optimizer.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <sstream>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		/// The embedded reconstruction's grid: 128 × 128 × 50 float voxels of 1 mm.
		ImageDescriptorWorld termGrid(const ImageDescriptorWorld& current)
		{
			ImageDescriptor d = current.descriptor();
			d.setDimensions(Eigen::Vector3i(128, 128, 50), false);
			d.pixelType = PixelType::Float;
			d.setSpacing(Eigen::Vector3d::Ones(), true);
			return ImageDescriptorWorld(d, Eigen::Matrix4d::Identity());
		}

		/// The mask image of a mask for the current image of the volume set, as a set of its own with the
		/// image's spacing.
		std::unique_ptr<SharedImageSet> maskAsSet(const ExplicitMask& mask, const SharedImageSet& volume)
		{
			const SharedImage* image = volume.get(-1);
			std::unique_ptr<TypedImage<uint8_t>> typed = mask.createExplicitMask(*image, Mask::CreateDefault);
			if (!typed)
				return nullptr;
			auto shared = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(typed)));
			shared->setSpacing(image->descriptor().spacing, image->descriptor().isMetric);
			auto set = std::make_unique<SharedImageSet>();
			set->add(shared);
			return set;
		}
	}

	BeamHardeningCompensation::BeamHardeningCompensation(SharedImageSet& projections)
		: AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections.clone(SharedImageSet::ShareImages))
		, m_input(&projections)
	{
		if (ReconstructionAlgorithm* reconstruction = getReconAlgorithm())
			reconstruction->setVolumeDescriptor(termGrid(reconstruction->volumeDescriptor()), true);

		p_mode.setParamType(8);
		p_mode.setAttribute("values", "SingleMaterial, DualMaterial");
		p_mode.signalValueChanged.connect(nullptr, [this] {
			stateTermCountRange();
			onModeChanged();
		});
		stateTermCountRange();
		p_N.setAttribute("description", "The number of model terms: 4 or 6 in single-material mode; in dual-material mode the number "
										"of terms that useThirdOrder and ignoreMixedTerms select (2, 3, 4 or 7), which N follows.");
		p_N.signalValueChanged.connect(nullptr, [this] { onTermCountChanged(); });
		// A weight of the regularisation: a negative one would reward the roughness it is there to hold down.
		p_lambda.setAttribute("min", "0");
		p_sliceRatio.setMinMax(0.0f, 0.5f);
		p_edgeThreshold.setMinMax(0.0f, 1.0f);
		p_outputFile.setParamType(10);
		p_outputFile.setAttribute("type", "OpenFile");
		p_outputFile.setAttribute("filter", "Any files (*);;Text files (*.txt)");
	}

	BeamHardeningCompensation::~BeamHardeningCompensation() = default;

	bool BeamHardeningCompensation::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 1)
			return false;
		SharedImageSet* projections = data.getImage(Data::ImageSet, Data::XRay);
		if (!projections || !Utils::isConeBeamData(*projections))
			return false;
		if (algorithm)
			*algorithm = new BeamHardeningCompensation(*projections);
		return true;
	}

	void BeamHardeningCompensation::configure(const Properties* properties)
	{
		// A model needs at least one term, and the single-material correction is made for 4 or 6 of them: any
		// other count would fail only once the terms are reconstructed, so it is refused here and the old one
		// stays. A switch to single-material mode with a count of the dual mode is refused with it.
		const int terms = p_N.value();
		const Mode mode = p_mode.value();
		const std::string outputFile = p_outputFile.value();
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configure(properties);
		if (p_N.value() < 1)
		{
			LOG_ERROR(kCategory, "The model needs at least one term (N " + std::to_string(p_N.value()) + "); N stays " + std::to_string(terms) + ".");
			p_N = terms;
		}
		if (p_mode.value() == SingleMaterial && !singleMaterialTermCount(p_N.value()))
		{
			LOG_ERROR(kCategory, "In single-material mode \"N\" (the number of model terms) takes 4 or 6, not " << p_N.value() << "; N stays "
																<< terms << (mode != SingleMaterial ? " and the mode DualMaterial" : "") << ".");
			p_N = terms;
			p_mode = mode;
		}
		// The dual mode reconstructs the terms its switches select, whatever N says: N follows them, so that
		// the count shown is the count used. A count given against them is refused with its reason.
		if (p_mode.value() == DualMaterial && p_N.value() != dualMaterialTermCount())
		{
			if (p_N.value() != terms)
				LOG_ERROR(kCategory, "In dual-material mode \"N\" is the number of terms that useThirdOrder and ignoreMixedTerms select ("
										 << dualMaterialTermCount() << "), not " << p_N.value() << ".");
			p_N = dualMaterialTermCount();
		}
		stateTermCountRange();
		// The coefficient file is written after minutes of work: a path that can never take it is refused now
		// (a pipe would block the write for good), and the path before stays.
		if (const std::string file = p_outputFile.value(); !file.empty() && file != outputFile)
			if (const std::string problem = TextFile::writeProblem(file); !problem.empty())
			{
				LOG_ERROR(kCategory, "The output file " << file << " is not taken: " << problem << "; it stays \"" << outputFile << "\".");
				p_outputFile = outputFile;
			}
	}

	void BeamHardeningCompensation::stateTermCountRange()
	{
		// The dual mode sets the count from its switches (2, 3, 4 or 7); the single mode applies 4 or 6.
		if (p_mode.value() == SingleMaterial)
		{
			p_N.setAttribute("min", "4");
			p_N.setAttribute("max", "6");
		}
		else
		{
			const std::string count = std::to_string(dualMaterialTermCount());
			p_N.setAttribute("min", count);
			p_N.setAttribute("max", count);
		}
	}

	std::optional<AlgorithmInputChecks::Misfit> BeamHardeningCompensation::settingConflict() const
	{
		const float lower = p_dualMaterialLowerThreshold, upper = p_dualMaterialUpperThreshold;
		if (p_mode.value() == SingleMaterial || (upper > lower && std::isfinite(upper - lower)))
			return std::nullopt;
		std::ostringstream reason;
		reason << "in dual-material mode it must lie above \"dualMaterialLowerThreshold\" (" << lower << "), but it is " << upper;
		return Misfit{"dualMaterialUpperThreshold", reason.str()};
	}

	void BeamHardeningCompensation::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configuration(properties);
		if (Properties* block = properties->subProperties("Optimizer", false))
			block->setAttributes({{"hidden", "true"}});
	}

	int BeamHardeningCompensation::dualMaterialTermCount() const
	{
		if (p_useThirdOrder)
			return p_ignoreMixedTerms ? 3 : 7;
		return p_ignoreMixedTerms ? 2 : 4;
	}

	void BeamHardeningCompensation::applySelectionRule()
	{
		const std::shared_ptr<Optimizer> opt = optimizer();
		const int n = p_N.value();
		if (!opt || n < 1)
			return;
		std::vector<bool> selection = opt->selection();
		if (int(selection.size()) != n)
			selection.assign(size_t(n), true);
		selection[0] = false;
		opt->setSelection(selection);
	}

	void BeamHardeningCompensation::onModeChanged()
	{
		if (!optimizer())
			return;
		if (p_mode.value() == DualMaterial)
			p_N = dualMaterialTermCount();
		applySelectionRule();
	}

	void BeamHardeningCompensation::onTermCountChanged()
	{
		const std::shared_ptr<Optimizer> opt = optimizer();
		const int n = p_N.value();
		if (!opt || n < 1)
			return;
		std::vector<std::string> names;
		for (int i = 0; i < n; ++i)
			names.push_back("c_" + std::to_string(i));
		opt->setParamNames(names);
		if (opt->dimension() != n)
			opt->setDimension(n);
		applySelectionRule();
	}

	std::unique_ptr<SharedImageSet> BeamHardeningCompensation::reconstructTerm(SharedImageSet& term)
	{
		ReconstructionAlgorithm* reconstruction = getReconAlgorithm();
		if (!reconstruction)
			return nullptr;
		const int count = std::min(term.size(), m_projections.size());
		for (int i = 0; i < count; ++i)
			m_projections.replace(i, term.getShared(i));
		reconstruction->compute();
		for (int i = 0; i < count && i < m_input->size(); ++i)
			m_projections.replace(i, m_input->getShared(i));
		// The front end always holds a volume, so only its status tells whether this one was made.
		if (reconstruction->status() != Success)
			return nullptr;
		SharedImageSet* volume = reconstruction->reconstruction();
		return volume ? volume->clone() : nullptr;
	}

	OwningDataList BeamHardeningCompensation::takeOutput()
	{
		OwningDataList list;
		if (p_debugOutput)
		{
			if (!m_termReconstructions.empty())
				for (const ExplicitMask* mask : {m_phantomMask.get(), m_airMask.get(), m_edgeMask.get(), m_nonEdgeMask.get()})
					if (mask)
						if (auto set = maskAsSet(*mask, *m_termReconstructions.front()))
							list.add(std::move(set));
			for (auto& set : m_debugProjections)
				list.add(std::move(set));
			m_debugProjections.clear();
			for (auto& set : m_termReconstructions)
				list.add(std::move(set));
			m_termReconstructions.clear();
			m_baseReconstruction = nullptr;
			for (auto* member : {&m_edgeImage, &m_combinedVolume, &m_tvImage})
				if (*member)
					list.add(std::move(*member));
			m_costFilter.reset();
		}
		if (m_outputProjections)
			list.add(std::move(m_outputProjections));
		return list;
	}
}
