/*
 * Copies, crops or converts the frames of an image set to float, into a new set or in place.
 * compute first has cropFrames or floatFrames build the results for all frames, then pairs them
 * with the frames by index and gives each the matrix from newMatrix. A crop shifts that matrix so
 * that the remaining voxels keep their place. takeOutput hands over the new set, or an empty list
 * after work in place.
 */
#include "host/lib/BasicImageProcessing.h"

#include "host/core/Log.h"
#include "host/lib/DataList.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan
{
	namespace
	{
		const char* const kBasicImageProcessingCategory = "BasicImageProcessing";
	}

	BasicImageProcessing::BasicImageProcessing(SharedImageSet& input)
		: m_input(input)
	{
	}

	BasicImageProcessing::~BasicImageProcessing() = default;

	bool BasicImageProcessing::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		SharedImageSet* set = data.size() == 1 ? data.getImage() : nullptr;
		if (!set || set->empty())
			return false;
		if (algorithm)
			*algorithm = new BasicImageProcessing(*set);
		return true;
	}

	void BasicImageProcessing::setCropParams(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		// The margins are voxels to remove at the low and high end of each axis. They are checked
		// in cropFrames, when compute runs.
		p_cropLower = lower;
		p_cropUpper = upper;
	}

	void BasicImageProcessing::compute()
	{
		setStatus(Running);
		const int mode = p_mode.value();
		if (mode == PassThrough)
		{
			m_output = p_createNewImage ? m_input.clone() : nullptr;
			signalOutputChanged.emitSignal();
			setStatus(Success);
			return;
		}
		if (mode != Crop && mode != FloatCopy)
		{
			LOG_ERROR(kBasicImageProcessingCategory, "Unknown mode " << mode);
			setStatus(InvalidInput);
			return;
		}
		// Every frame is made before any is replaced, so a failure changes nothing.
		const std::vector<std::shared_ptr<MemImage>> results = mode == Crop ? cropFrames() : floatFrames();
		const std::vector<std::shared_ptr<SharedImage>> frames = m_input.images();
		// On failure the helpers log the reason and return an empty list, which shows here as a
		// size mismatch.
		if (results.size() != frames.size())
		{
			setStatus(InvalidInput);
			return;
		}

		std::unique_ptr<SharedImageSet> output = p_createNewImage ? m_input.clone(SharedImageSet::WithoutImages) : nullptr;
		for (size_t i = 0; i < frames.size(); ++i)
		{
			// Must come before assign: newMatrix reads the frame's descriptor, which has to be
			// that of the uncropped image.
			const Eigen::Matrix4d matrix = newMatrix(*frames[i]);
			if (output)
			{
				auto image = std::make_shared<SharedImage>(results[i]);
				image->setMatrix(matrix);
				image->setMask(frames[i]->mask());
				image->setDeformation(frames[i]->deformation());
				output->add(image);
			}
			else
			{
				frames[i]->assign(results[i]);
				frames[i]->setMatrix(matrix);
			}
		}
		// After work in place output is null, which also clears a result left from an earlier run.
		m_output = std::move(output);
		signalOutputChanged.emitSignal();
		setStatus(Success);
	}

	std::vector<std::shared_ptr<MemImage>> BasicImageProcessing::cropFrames()
	{
		const Eigen::Vector3i lower = p_cropLower.value(), upper = p_cropUpper.value();
		// A negative margin would make the crop larger than the image.
		if (lower.minCoeff() < 0 || upper.minCoeff() < 0)
		{
			LOG_ERROR(kBasicImageProcessingCategory, "Crop values must not be negative");
			return {};
		}
		std::vector<std::shared_ptr<MemImage>> results;
		for (const auto& frame : m_input.images())
		{
			// In 64 bits: two margins near the int limit would wrap around to a size that looks valid.
			const Eigen::Matrix<int64_t, 3, 1> size =
				frame->descriptor().dimensions().cast<int64_t>() - lower.cast<int64_t>() - upper.cast<int64_t>();
			// For a width of 100 with margins 10 and 20 the size is 70, starting at voxel 10. The
			// cast back to int cannot overflow, since margins that are not negative keep the size
			// within the image's dimensions.
			const MemImage* mem = size.minCoeff() > 0 ? frame->mem() : nullptr;
			std::unique_ptr<MemImage> result = mem ? ImageProcessing::createCropped(*mem, size.cast<int>(), lower) : nullptr;
			if (!result)
			{
				LOG_ERROR(kBasicImageProcessingCategory, "The crop leaves no voxel of a " << frame->descriptor().width << " x " << frame->descriptor().height
																	  << " x " << frame->descriptor().slices << " image");
				return {};
			}
			// Results stay in frame order, because compute matches them by index.
			results.push_back(std::move(result));
		}
		return results;
	}

	std::vector<std::shared_ptr<MemImage>> BasicImageProcessing::floatFrames()
	{
		std::vector<std::shared_ptr<MemImage>> results;
		for (const auto& frame : m_input.images())
		{
			const MemImage* mem = frame->mem();
			std::unique_ptr<MemImage> result = mem ? ImageProcessing::createFloat(*mem) : nullptr;
			if (!result)
			{
				LOG_ERROR(kBasicImageProcessingCategory, "A frame has no readable copy to convert to float");
				return {};
			}
			results.push_back(std::move(result));
		}
		return results;
	}

	Eigen::Matrix4d BasicImageProcessing::newMatrix(const SharedImage& frame) const
	{
		// The other modes keep the voxel grid, so the placement stays as it is.
		if (p_mode.value() != Crop)
			return frame.matrix();
		const ImageDescriptor& d = frame.descriptor();
		const Eigen::Vector3i lower = p_cropLower.value();
		// Plain int is enough here, as compute calls this only after cropFrames has accepted the
		// margins for each frame.
		const Eigen::Vector3i size = d.dimensions() - lower - p_cropUpper.value();
		// The new centre voxel, in the old image coordinates: the image moves by it.
		const Eigen::Vector3d centre = lower.cast<double>() + (size.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		// For a width of 100 with margins 10 and 20 the centre is 10 + 69 * 0.5 = 44.5, against
		// 49.5 before. Multiplied from the left, the shift acts after the old matrix and moves
		// that point to the origin.
		shift.block<3, 1>(0, 3) = -d.pixelToImage(centre);
		return shift * frame.matrix();
	}

	OwningDataList BasicImageProcessing::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
