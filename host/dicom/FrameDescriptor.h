#pragma once

#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>

namespace Ostrelan::Dicom
{
	class IOD;

	/// One frame of a DICOM instance on its way into an image set.
	struct FrameDescriptor
	{
		/// The IOD that the frame came from (owned by the series loader).
		IOD* iod = nullptr;
		/// The frame's number within its file, from 0.
		int frameNumber = 0;
		/// Pixel type, size and spacing of the frame.
		ImageDescriptor descriptor;
		/// World-to-image matrix of the frame's image.
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		/// Whether `matrix` came from the file's placement attributes rather than a default.
		bool matrixFromFile = false;
		/// The frame's image in the output set, filled once the frames are grouped.
		int frameIndex = -1;
	};
}
