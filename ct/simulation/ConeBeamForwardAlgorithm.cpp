/*
 * Projects a volume through a GPU cone-beam projector and reports the outcome as an algorithm
 * status. The constructor keeps pointers to the caller's two sets, so both must outlive the
 * object, and builds the projector from them. The compute step picks the target set, optionally
 * overwrites the volume with a ball, then applies the projector. A copied target stays in m_output
 * until takeOutput moves it out.
 */
#include "ct/simulation/ConeBeamForwardAlgorithm.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "host/core/Log.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <array>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kConeBeamForwardAlgorithmCategory = "CT.ConeBeamForwardAlgorithm";
		constexpr double kBallRadius = 4.0;
	}

	ConeBeamForwardAlgorithm::ConeBeamForwardAlgorithm(SharedImageSet& projections, SharedImageSet& volume)
		: m_projections(&projections)
		, m_volume(&volume)
	{
		p_projector = std::make_unique<GlCBCTProjector>(volume, projections);
	}

	ConeBeamForwardAlgorithm::~ConeBeamForwardAlgorithm() { m_output.reset(); }

	bool ConeBeamForwardAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 2)
			return false;
		SharedImageSet* volume = data.getImage(Data::Volume, Data::AnyModality);
		if (!volume)
			volume = data.getImage(Data::VolumeSet, Data::AnyModality);
		SharedImageSet* projections = data.getImage(Data::ImageSet, Data::AnyModality);
		if (!projections)
			projections = data.getImage(Data::Image2D, Data::AnyModality);
		if (!volume || !projections || !projections->components().get<ConeBeamMetadata>())
			return false;
		// A null out only asks whether the data fits.
		if (out)
			*out = new ConeBeamForwardAlgorithm(*projections, *volume);
		return true;
	}

	Eigen::Vector3d ConeBeamForwardAlgorithm::ballCentre(const SharedImageSet& volume)
	{
		// Cast before halving, so an odd size keeps its half: 5 voxels give 2.5, not 2. Image 0
		// must exist, which compute checks first.
		return volume.get(0)->dimensions().cast<double>() * 0.5;
	}

	void ConeBeamForwardAlgorithm::createBall(SharedImageSet& volume, const Eigen::Vector3d& centre)
	{
		using namespace ImageMath;
		const ChannelWiseScalar<double, 3> c(std::array<double, 3>{centre.x(), centre.y(), centre.z()});
		Array<SharedImageSet> target(&volume);
		// The comparison is strict: on an axis of 16 voxels the centre is 8, so 5 to 11 are set
		// along the line through it, while 4 and 12 are not.
		target = (makeCoordinates(volume, CoordinateType::Pixel) - c).length() < Scalar<double>(kBallRadius);
	}

	void ConeBeamForwardAlgorithm::compute()
	{
		setStatus(Running);
		if (m_volume->empty())
		{
			LOG_ERROR(kConeBeamForwardAlgorithmCategory, "The volume set holds no image.");
			setStatus(InvalidInput);
			return;
		}
		SharedImageSet* target = m_projections;
		if (p_createNew.value())
		{
			m_output = detail::cloneContainer(*m_projections, std::nullopt, 0);
			target = m_output.get();
		}
		const Eigen::Vector3d centre = ballCentre(*m_volume);
		// This writes into the caller's volume, which keeps the ball even if the projection then
		// fails.
		if (p_createBall.value())
			createBall(*m_volume, centre);
		// A null projector counts as a failure instead of being dereferenced.
		const CT::Status result = p_projector ? p_projector->apply(*m_volume, *target) : CT::Status::Failure;
		if (result != CT::Status::Success)
		{
			LOG_ERROR(kConeBeamForwardAlgorithmCategory, "The forward projection failed.");
			m_output.reset();
			setStatus(result == CT::Status::InvalidInput ? InvalidInput : Failure);
			return;
		}
		setStatus(Success);
	}

	OwningDataList ConeBeamForwardAlgorithm::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		return list;
	}
}
