/*
 * Sets up a 2D/3D registration from an image pair by first converting the pair to cone-beam shots.
 * The constructor passes these to the base class, then makes their frame selection follow the
 * pair's.
 */
#include "ct/registration/Eos2D3DRegistrationAlgorithm.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ConvertToConeBeamData.h"

#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT
{
	std::unique_ptr<SharedImageSet> Eos2D3DRegistrationAlgorithm::shotsFromPair(const SharedImageSet& pair)
	{
		const ConeBeamMetadata* metadata = pair.components().get<ConeBeamMetadata>();
		if (metadata && metadata->geometry().m_useFanBeam)
		{
			// The conversion reads its input only.
			ConvertToConeBeamData convert(const_cast<SharedImageSet&>(pair));
			convert.compute();
			return convert.takeOutput().extractFirstImage();
		}
		// The conversion gets a clone here, so the caller's pair stays unchanged whatever happens
		// to the input. The clone must outlive the converter that refers to it.
		std::unique_ptr<SharedImageSet> clone = pair.clone();
		ConvertToConeBeamData convert(*clone);
		convert.p_loadAsEOS = true;
		convert.compute();
		return convert.takeOutput().extractFirstImage(Data::ImageSet);
	}

	Eos2D3DRegistrationAlgorithm::Eos2D3DRegistrationAlgorithm(const SharedImageSet& pair, SharedImageSet& volume)
		: XRay2D3DRegistrationAlgorithm(shotsFromPair(pair), volume)
	{
		if (!complete())
			return;
		// The handler works on the shots the registration uses; they live as long as this algorithm does
		// (the registration does not survive their deletion, also after handing them over).
		SharedImageSet* shots = &shotsWithGeom();
		const SharedImageSet* source = &pair;
		// The link runs one way: selecting frames on the shots does not change the pair.
		const_cast<SharedImageSet&>(pair).signalSelectionChanged.connect(this, [shots, source] { shots->setSelection(source->selection()); });
	}

	Eos2D3DRegistrationAlgorithm::~Eos2D3DRegistrationAlgorithm() = default;

	bool Eos2D3DRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** output)
	{
		// A volume set is preferred; a single volume is the fallback.
		SharedImageSet* volume = data.getImage(Data::VolumeSet, Data::CT);
		if (!volume)
			volume = data.getImage(Data::Volume, Data::CT);
		if (!volume)
			return false;
		SharedImageSet* pair = data.getImage(Data::ImageSet, Data::AnyModality);
		if (!pair || pair->size() != 2)
			return false;
		// With a null output only the data is tested, so true does not promise that construction
		// would be complete.
		if (output)
		{
			auto algorithm = std::make_unique<Eos2D3DRegistrationAlgorithm>(*pair, *volume);
			// An incomplete algorithm is destroyed here and the caller's pointer is left
			// untouched.
			if (!algorithm->complete())
				return false;
			*output = algorithm.release();
		}
		return true;
	}
}
