#include "host/lib/MorphologicalOperationsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		const char* const categoryInMorphologicalOperationsAlgorithm = "MorphologicalOperationsAlgorithm";

		cv::Mat boxElement(int size) { return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size)); }

		/// The pixels within Euclidean distance radius of the centre, on a (2 radius + 1)² grid.
		cv::Mat discElement(int radius)
		{
			cv::Mat element(2 * radius + 1, 2 * radius + 1, CV_8UC1, cv::Scalar(0));
			for (int y = -radius; y <= radius; ++y)
				for (int x = -radius; x <= radius; ++x)
					element.at<uint8_t>(y + radius, x + radius) = x * x + y * y <= radius * radius ? 1 : 0;
			return element;
		}

		template <typename T>
		constexpr int cvType()
		{
			return std::is_same_v<T, float> ? CV_32FC1 : CV_8UC1;
		}

		/// One slice of a frame as an OpenCV matrix over the image's own memory.
		template <typename T>
		cv::Mat sliceView(TypedImage<T>& image, int z)
		{
			const ImageDescriptor& d = image.descriptor();
			return cv::Mat(d.height, d.width, cvType<T>(), image.pointer() + size_t(z) * d.width * d.height);
		}

		/// The same box along z: out(z) = max / min of in(z + k − size / 2), k = 0 … size − 1, over the
		/// slices that exist (the anchor convention of the in-slice element).
		template <typename T>
		void alongZ(TypedImage<T>& image, int size, bool dilate)
		{
			const ImageDescriptor& d = image.descriptor();
			const size_t sliceSize = size_t(d.width) * d.height;
			const int anchor = size / 2;
			std::vector<T> column(d.slices);
			T* data = image.pointer();
			for (size_t p = 0; p < sliceSize; ++p)
			{
				for (int z = 0; z < d.slices; ++z)
					column[z] = data[z * sliceSize + p];
				for (int z = 0; z < d.slices; ++z)
				{
					const int first = std::max(0, z - anchor);
					const int last = std::min(d.slices - 1, z - anchor + size - 1);
					T v = column[first];
					for (int k = first + 1; k <= last; ++k)
						v = dilate ? std::max(v, column[k]) : std::min(v, column[k]);
					data[z * sliceSize + p] = v;
				}
			}
		}

		template <typename T>
		void basic(TypedImage<T>& image, int size, bool dilate)
		{
			const cv::Mat element = boxElement(size);
			for (int z = 0; z < image.descriptor().slices; ++z)
			{
				cv::Mat slice = sliceView(image, z);
				if (dilate)
					cv::dilate(slice, slice, element);
				else
					cv::erode(slice, slice, element);
			}
			if (image.descriptor().slices > 1)
				alongZ(image, size, dilate);
		}

		template <typename T>
		void apply(TypedImage<T>& image, int size, int mode, int distance)
		{
			static const int cvOps[] = {cv::MORPH_DILATE, cv::MORPH_ERODE, cv::MORPH_OPEN, cv::MORPH_CLOSE};
			if (distance == MorphologicalOperationsAlgorithm::Disc)
			{
				// Frames only (checked before): one slice, the disc centred on the pixel.
				cv::Mat slice = sliceView(image, 0);
				cv::morphologyEx(slice, slice, cvOps[mode], discElement(size));
				return;
			}
			if (size == 1)
				return;
			if (image.descriptor().slices == 1)
			{
				cv::Mat slice = sliceView(image, 0);
				cv::morphologyEx(slice, slice, cvOps[mode], boxElement(size));
				return;
			}
			const bool dilateFirst = mode == MorphologicalOperationsAlgorithm::Dilation ||
									 mode == MorphologicalOperationsAlgorithm::Closing;
			basic(image, size, dilateFirst);
			if (mode == MorphologicalOperationsAlgorithm::Opening || mode == MorphologicalOperationsAlgorithm::Closing)
				basic(image, size, !dilateFirst);
		}
	}

	MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

	bool MorphologicalOperationsAlgorithm::checkInput() const
	{
		if (!m_input)
		{
			LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "No input set");
			return false;
		}
		if (m_opMode < Dilation || m_opMode > Closing)
		{
			LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "Unknown operation mode " << m_opMode);
			return false;
		}
		if (m_opSize < 1)
		{
			LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "Invalid operation size " << m_opSize);
			return false;
		}
		if (m_distance != Box && m_distance != Disc)
		{
			LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "Unknown distance kind " << m_distance);
			return false;
		}
		for (int i = 0; i < m_input->size(); ++i)
		{
			const ImageDescriptor& d = m_input->get(i)->descriptor();
			if ((d.pixelType != PixelType::UByte && d.pixelType != PixelType::Float) || d.channels != 1)
			{
				LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "Frame " << i << " is neither an unsigned 8-bit mask nor a float frame of one channel");
				return false;
			}
			if (m_distance == Disc && d.slices > 1)
			{
				LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "Frame " << i << " is a volume; the disc element works on 2-D frames only");
				return false;
			}
		}
		return true;
	}

	void MorphologicalOperationsAlgorithm::compute()
	{
		setStatus(Running);
		m_output.reset();
		if (!checkInput())
		{
			setStatus(InvalidInput);
			return;
		}
		SharedImageSet* target = m_input;
		if (!m_inPlace)
		{
			m_output = m_input->clone();
			target = m_output.get();
		}
		for (int i = 0; i < target->size(); ++i)
		{
			SharedImage* image = target->get(i);
			// A GPU copy may be newer (masks are often written by GPU expressions).
			MemImage* mem = image->syncMem() ? image->mem() : nullptr;
			auto* bytes = dynamic_cast<TypedImage<uint8_t>*>(mem);
			auto* floats = dynamic_cast<TypedImage<float>*>(mem);
			if (!bytes && !floats)
			{
				LOG_ERROR(categoryInMorphologicalOperationsAlgorithm, "Frame " << i << " has no CPU copy");
				m_output.reset();
				setStatus(Failure);
				return;
			}
			if (bytes)
				apply(*bytes, m_opSize, m_opMode, m_distance);
			else
				apply(*floats, m_opSize, m_opMode, m_distance);
			image->setDirtyMem();
		}
		setStatus(Success);
	}

	OwningDataList MorphologicalOperationsAlgorithm::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
