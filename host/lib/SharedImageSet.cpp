/*
 * Holds an ordered list of shared frames, with timestamps and elementwise data kept at the same
 * length, plus a mask and a deformation for the set as a whole. Most access by index goes through
 * getShared, which turns -1 into the focused frame and gives null when out of range. The lists
 * change under m_mutex and the change is announced after its release, so that handlers can query
 * the set. uploadGl, allEqual and the set-wide setMatrixToWorld work on a snapshot from images()
 * instead of holding the lock.
 */
#include "host/lib/SharedImageSet.h"

#include "host/core/Properties.h"
#include "host/lib/Deformation.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace Ostrelan
{
	SharedImageSet::SharedImageSet()
		: m_properties(std::make_unique<Properties>())
	{
		m_elementwise.setOwner(this);
	}

	// Delegating first makes sure that the properties and the owner of the elementwise data are
	// set before add() runs.
	SharedImageSet::SharedImageSet(std::shared_ptr<SharedImage> image)
		: SharedImageSet()
	{
		add(std::move(image));
	}

	SharedImageSet::SharedImageSet(std::unique_ptr<MemImage> image)
		: SharedImageSet()
	{
		add(std::move(image));
	}

	// The body runs before the members are destroyed, so the frames still exist during the
	// announcement.
	SharedImageSet::~SharedImageSet() { announceDeletion(); }

	// Carries over the two known option bits one by one; other bits in the integer are dropped.
	std::unique_ptr<SharedImageSet> SharedImageSet::clone(int options) const
	{
		Flags<CloneOptions> flags;
		if (options & WithoutImages)
			flags |= WithoutImages;
		if (options & ShareImages)
			flags |= ShareImages;
		return clone(flags);
	}

	std::unique_ptr<SharedImageSet> SharedImageSet::clone(Flags<CloneOptions> options) const
	{
		auto copy = std::make_unique<SharedImageSet>();
		static_cast<Data&>(*copy) = *this;
		copy->setSelection(selection());
		*copy->m_properties = *m_properties;
		// Held while frames are cloned, which locks each frame's own mutex: the order is set
		// first, then frame, and taking them the other way round could deadlock.
		std::lock_guard<std::mutex> lock(m_mutex);
		copy->m_mask = m_mask;
		copy->m_deformation = m_deformation;
		if (options.test(WithoutImages))
			return copy;
		// A deep copy keeps frames that share one image sharing one copy.
		std::map<const SharedImage*, std::shared_ptr<SharedImage>> copies;
		for (const auto& image : m_images)
		{
			std::shared_ptr<SharedImage> frame = image;
			if (!options.test(ShareImages))
			{
				// The lookup gives an empty pointer the first time an image is seen, and the
				// reference fills it in place. Frames A, A, B thus need two clones, the first used
				// twice.
				auto& c = copies[image.get()];
				if (!c)
					c = std::shared_ptr<SharedImage>(image->clone());
				frame = c;
			}
			copy->m_images.push_back(frame);
		}
		copy->m_timestamps = m_timestamps;
		// The frames were pushed straight into m_images, past appendFrame, so the elementwise data
		// still has to be brought to their number.
		copy->m_elementwise.resize(int(m_images.size()));
		copy->m_elementwise.assign(m_elementwise);
		return copy;
	}

	// The first frame alone decides between 2-D and volume; the others are not looked at.
	Data::Kind SharedImageSet::kind() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_images.empty())
			return AnyKind;
		const bool volume = m_images.front()->dimension() == 3;
		if (m_images.size() == 1)
			return volume ? Volume : Image2D;
		return volume ? VolumeSet : ImageSet;
	}

	int SharedImageSet::size() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return int(m_images.size());
	}

	int SharedImageSet::focusIndex() const
	{
		const int n = size();
		if (n == 0)
			return -1;
		const int f = focus();
		// The focus may point past the end, as the selection does not know the number of frames:
		// focus 7 in a set of 5 gives 0.
		return (f >= 0 && f < n) ? f : 0;
	}

	int SharedImageSet::resolve(int i) const { return i == -1 ? focusIndex() : i; }

	std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
	{
		// Must come before the lock, because resolving -1 calls size(), which takes the same
		// mutex. In an empty set -1 stays -1 and is rejected below.
		i = resolve(i);
		std::lock_guard<std::mutex> lock(m_mutex);
		if (i < 0 || i >= int(m_images.size()))
			return nullptr;
		return m_images[size_t(i)];
	}

	// The temporary handle is gone on return, so the pointer is good only while the set or another
	// owner keeps the frame.
	SharedImage* SharedImageSet::get(int i) const { return getShared(i).get(); }

	Image* SharedImageSet::img(int i) const
	{
		auto image = getShared(i);
		return image ? image->img() : nullptr;
	}

	MemImage* SharedImageSet::mem(int i) const
	{
		auto image = getShared(i);
		return image ? image->mem() : nullptr;
	}

	GlImage* SharedImageSet::gl(int i) const
	{
		auto image = getShared(i);
		return image ? image->gl() : nullptr;
	}

	bool SharedImageSet::hasGl(int i) const
	{
		auto image = getShared(i);
		return image && image->hasGl() != nullptr;
	}

	std::vector<std::shared_ptr<SharedImage>> SharedImageSet::images() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_images;
	}

	std::vector<std::shared_ptr<SharedImage>> SharedImageSet::selectedImages(Selection::NonePolicy policy) const
	{
		const Selection sel = selection();
		std::vector<std::shared_ptr<SharedImage>> result;
		std::lock_guard<std::mutex> lock(m_mutex);
		// The indices are limited to the current number of frames, so a selection reaching past
		// the end cannot index outside m_images.
		for (int i : sel.selectedIndices(int(m_images.size()), policy))
			result.push_back(m_images[size_t(i)]);
		return result;
	}

	void SharedImageSet::appendFrame(std::shared_ptr<SharedImage> image)
	{
		if (!image)
			throw std::invalid_argument("SharedImageSet::add: null image");
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_images.push_back(std::move(image));
			// NaN marks a frame without a time. All three lists grow under one lock, so no reader
			// sees them at different lengths.
			m_timestamps.push_back(std::numeric_limits<double>::quiet_NaN());
			m_elementwise.append();
		}
		announceDataChanged();
	}

	void SharedImageSet::add(std::shared_ptr<SharedImage> image) { appendFrame(std::move(image)); }

	void SharedImageSet::add(std::unique_ptr<MemImage> image)
	{
		if (!image)
			throw std::invalid_argument("SharedImageSet::add: null image");
		appendFrame(std::make_shared<SharedImage>(std::move(image)));
	}

	void SharedImageSet::add(std::unique_ptr<GlImage> image)
	{
		if (!image)
			throw std::invalid_argument("SharedImageSet::add: null image");
		appendFrame(std::make_shared<SharedImage>(std::move(image)));
	}

	bool SharedImageSet::replace(int i, std::shared_ptr<SharedImage> image)
	{
		if (!image)
			return false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (i < 0 || i >= int(m_images.size()))
				return false;
			// Only the image changes; the timestamp and elementwise data at this index stay.
			m_images[size_t(i)] = std::move(image);
		}
		announceDataChanged();
		return true;
	}

	void SharedImageSet::remove(int i, int n)
	{
		int first, count;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			const int size = int(m_images.size());
			if (i < 0 || i >= size || n <= 0)
				return;
			first = i;
			// Clips the range at the end without computing i + n, which could overflow: i = 8, n =
			// 5 in a set of 10 removes 2 frames.
			count = std::min(n, size - i);
			m_images.erase(m_images.begin() + first, m_images.begin() + first + count);
			m_timestamps.erase(m_timestamps.begin() + first, m_timestamps.begin() + first + count);
			m_elementwise.erase(first, count);
		}
		// The selection keeps following the frames that stay.
		const Selection old = selection();
		// Indices before the gap stay, those inside vanish and later ones move down. Removing 3 to
		// 6 turns the selection 2, 5, 8 into 2, 4; a focus of 8 becomes 4, a focus of 5 becomes 3,
		// and an unset focus stays -1.
		Selection updated;
		for (int s : old.selectedIndices())
		{
			if (s < first)
				updated.setSelected(s, true);
			else if (s >= first + count)
				updated.setSelected(s - count, true);
		}
		int f = old.focus();
		if (f >= first + count)
			f -= count;
		else if (f >= first)
			f = first;
		updated.setFocus(f);
		setSelection(updated);
		announceDataChanged();
	}

	void SharedImageSet::clear()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_images.clear();
			m_timestamps.clear();
			m_elementwise.clear();
		}
		setSelection(Selection());
		announceDataChanged();
	}

	bool SharedImageSet::uploadGl()
	{
		bool ok = true;
		// syncGl() stands left of the && so that each frame is tried even after one has failed.
		for (const auto& image : images())
			ok = image->syncGl() && ok;
		return ok;
	}

	bool SharedImageSet::allEqual() const
	{
		const auto all = images();
		// Each frame is compared with the first, not with its neighbour, so small tolerated
		// differences cannot add up along the set. Sets of zero or one frame count as equal.
		for (size_t i = 1; i < all.size(); ++i)
			if (!all[i]->descriptor().isApprox(all.front()->descriptor()))
				return false;
		return true;
	}

	Eigen::Matrix4d SharedImageSet::matrix(int i) const { return matrixToWorld(i).inverse(); }

	void SharedImageSet::setMatrix(const Eigen::Matrix4d& worldToImage, int i, bool announce)
	{
		setMatrixToWorld(worldToImage.inverse(), i, announce);
	}

	Eigen::Matrix4d SharedImageSet::matrixToWorld(int i) const
	{
		auto image = getShared(i);
		return image ? image->matrixToWorld() : Eigen::Matrix4d::Identity();
	}

	void SharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& imageToWorld, int i, bool announce)
	{
		auto image = getShared(i);
		if (!image)
			return;
		// The frame emits its own matrix signal in any case; announce governs only the signal of
		// the set.
		image->setMatrixToWorld(imageToWorld);
		if (announce)
			signalTransformationChanged.emitSignal(this);
	}

	void SharedImageSet::setMatrixFromWorld(const Eigen::Matrix4d& worldToImage, int i, bool announce)
	{
		setMatrixToWorld(worldToImage.inverse(), i, announce);
	}

	// Reads the focused frame only, whereas the setter without an index writes to all frames and
	// announces once at the end.
	Eigen::Matrix4d SharedImageSet::matrixToWorld() const { return matrixToWorld(-1); }

	void SharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& imageToWorld)
	{
		for (const auto& image : images())
			image->setMatrixToWorld(imageToWorld);
		signalTransformationChanged.emitSignal(this);
	}

	std::shared_ptr<Mask> SharedImageSet::mask(int i) const
	{
		// Here -1 means the mask of the set itself, not the focused frame as in getShared. The
		// deformation accessors follow the same rule.
		if (i == -1)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_mask;
		}
		auto image = getShared(i);
		return image ? image->mask() : nullptr;
	}

	void SharedImageSet::setMask(std::shared_ptr<Mask> mask, int i)
	{
		if (i == -1)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_mask = std::move(mask);
			return;
		}
		if (auto image = getShared(i))
			image->setMask(std::move(mask));
	}

	std::shared_ptr<Deformation> SharedImageSet::deformation(int i) const
	{
		if (i == -1)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_deformation;
		}
		auto image = getShared(i);
		return image ? image->deformation() : nullptr;
	}

	void SharedImageSet::setDeformation(std::shared_ptr<Deformation> deformation, int i)
	{
		if (i == -1)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_deformation = std::move(deformation);
			return;
		}
		if (auto image = getShared(i))
			image->setDeformation(std::move(deformation));
	}

	// The index is not resolved, so -1 does not reach the focused frame; it is ignored like any
	// index out of range.
	void SharedImageSet::setTimestamp(double t, int i)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (i >= 0 && i < int(m_timestamps.size()))
			m_timestamps[size_t(i)] = t;
	}

	double SharedImageSet::timestamp(int i) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (i < 0 || i >= int(m_timestamps.size()))
			return std::numeric_limits<double>::quiet_NaN();
		return m_timestamps[size_t(i)];
	}

	// True as soon as one frame has a time. NaN never compares equal, even to itself, hence the
	// isnan test.
	bool SharedImageSet::hasTimestamps() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (double t : m_timestamps)
			if (!std::isnan(t))
				return true;
		return false;
	}
}
