#pragma once

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Ostrelan
{
	class Data;
	class DisplayOptions2d;

	/// A plane section through world space: the pose maps slice coordinates (x, y in the plane, z along
	/// its normal) to world coordinates; sizes are the half width and half height in the plane (mm).
	struct Slice
	{
		Slice() = default;
		Slice(const Eigen::Matrix4d& pose, const Eigen::Vector2d& sizes)
			: pose(pose)
			, sizes(sizes)
		{
		}
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		Eigen::Vector2d sizes = Eigen::Vector2d(100.0, 100.0);
	};

	/// The slice of a slice view and the images it shows, each with its 2-D display options.
	class GlSlice
	{
	public:
		using DataList = std::vector<std::pair<const Data*, const DisplayOptions2d*>>;
		virtual ~GlSlice() = default;

		const DataList& data() const { return m_data; }
		/// Replaces the whole list.
		virtual void setData(const DataList& data) { m_data = data; }
		/// True when the slice shows a section through a volume (a 3-D image): it then belongs to the views
		/// of a volume and takes no projection frames. False for a view of 2-D frames.
		virtual bool showsVolumeSlice() const { return m_volumeSlice; }
		void setShowsVolumeSlice(bool on) { m_volumeSlice = on; }

		Slice& slice() { return m_slice; }
		const Slice& slice() const { return m_slice; }

	private:
		DataList m_data;
		Slice m_slice;
		bool m_volumeSlice = false;
	};
}
