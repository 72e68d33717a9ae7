/*
 * Keeps the pixels of one image in a CPU object, a GPU object or both, with two flags telling
 * which of them is current. Accessors take m_mutex and call syncMemUnlocked or syncGlUnlocked,
 * which transfer pixels only when the wanted copy is stale or absent; these helpers expect the
 * lock to be held already. Code that writes into a copy must then call setDirtyMem or setDirtyGl,
 * or the other copy is not refreshed. Signals are emitted after the lock is released, since the
 * mutex is not recursive and a handler may call back into the image.
 */
#include "host/lib/SharedImage.h"

#include "host/core/Log.h"
#include "host/lib/Deformation.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <stdexcept>

namespace Ostrelan
{
	namespace SharedImageDetail
	{
		constexpr const char* kCategory = "Ostrelan.SharedImage";
	}

	SharedImage::SharedImage() = default;

	SharedImage::SharedImage(std::shared_ptr<MemImage> mem)
	{
		if (!mem)
			throw std::invalid_argument("SharedImage: null CPU image");
		m_mem = std::move(mem);
		m_memCurrent = true;
	}

	// An empty unique_ptr becomes an empty shared_ptr, so the null check of the delegated
	// constructor covers this one too.
	SharedImage::SharedImage(std::unique_ptr<MemImage> mem)
		: SharedImage(std::shared_ptr<MemImage>(std::move(mem)))
	{
	}

	SharedImage::SharedImage(std::shared_ptr<GlImage> gl)
	{
		if (!gl)
			throw std::invalid_argument("SharedImage: null GPU image");
		m_gl = std::move(gl);
		m_glCurrent = true;
	}

	SharedImage::SharedImage(std::unique_ptr<GlImage> gl)
		: SharedImage(std::shared_ptr<GlImage>(std::move(gl)))
	{
	}

	SharedImage::~SharedImage() = default;

	std::unique_ptr<SharedImage> SharedImage::clone() const
	{
		// The default constructor is private, which make_unique could not reach. No other thread
		// knows the copy yet, so its own mutex is not taken.
		std::unique_ptr<SharedImage> copy(new SharedImage());
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The GPU path is taken only when the GPU alone has the newest pixels. If the GPU
			// clone fails, copy->m_gl stays empty and the CPU path below takes over.
			if (m_glCurrent && !m_memCurrent && GL::hasCurrentContext())
			{
				if (auto gl = m_gl->clone(); gl && gl->isValid())
				{
					copy->m_gl = std::move(gl);
					copy->m_glCurrent = true;
				}
			}
			if (!copy->m_gl)
			{
				// The sync may create m_mem. Its result is not tested: if it fails, an existing
				// CPU copy is cloned as it is, and the throw below is reached only when there is
				// no CPU object at all.
				if (!m_memCurrent && m_gl)
					syncMemUnlocked();
				if (m_mem)
				{
					copy->m_mem = m_mem->clone();
					copy->m_memCurrent = true;
				}
				else if (m_gl)
					throw std::runtime_error("SharedImage::clone: the GPU copy cannot be read without a GL context");
			}
			copy->m_matrixToWorld = m_matrixToWorld;
			copy->m_modality = m_modality.load();
			copy->m_mask = m_mask;
			copy->m_deformation = m_deformation;
		}
		return copy;
	}

	void SharedImage::assign(std::shared_ptr<MemImage> mem)
	{
		if (!mem)
			throw std::invalid_argument("SharedImage::assign: null CPU image");
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_mem = std::move(mem);
			// The old GPU object may differ in size or type from the new image, so it is dropped
			// rather than marked stale; gl() builds a new one on demand.
			m_gl.reset();
			m_memCurrent = true;
			m_glCurrent = false;
		}
		signalImageChanged.emitSignal(this);
	}

	void SharedImage::assign(std::shared_ptr<GlImage> gl)
	{
		if (!gl)
			throw std::invalid_argument("SharedImage::assign: null GPU image");
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_gl = std::move(gl);
			m_mem.reset();
			m_glCurrent = true;
			m_memCurrent = false;
		}
		signalImageChanged.emitSignal(this);
	}

	// Picks a copy without transferring anything: the CPU copy when it is current or the only one,
	// otherwise the GPU copy. With both current the CPU copy wins.
	const Image* SharedImage::currentUnlocked() const
	{
		if (m_mem && (m_memCurrent || !m_gl))
			return m_mem.get();
		if (m_gl)
			return m_gl.get();
		return m_mem.get();
	}

	// The returned reference outlives the lock, so callers must not keep it across assign or
	// makeExclusive, which can drop the object it comes from.
	const ImageDescriptor& SharedImage::descriptor() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Both copies carry the same descriptor; prefer the CPU copy, which always exists for double images.
		return m_mem ? m_mem->descriptor() : m_gl->descriptor();
	}

	// Both calls lock m_mutex themselves, one after the other, so this must not be called with the
	// lock held.
	ImageDescriptorWorld SharedImage::descriptorWorld() const { return ImageDescriptorWorld(descriptor(), matrixToWorld()); }

	size_t SharedImage::size() const { return descriptor().size(); }

	int SharedImage::dimension() const { return descriptor().dimension(); }

	Eigen::Vector3i SharedImage::dimensions() const { return descriptor().dimensions(); }

	Eigen::Vector3d SharedImage::extent() const { return descriptor().extent(); }

	Eigen::Vector3d SharedImage::spacing() const { return descriptor().spacing; }

	bool SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// A scratch descriptor tries the values first, so a refused spacing leaves both copies
			// untouched.
			ImageDescriptor check;
			if (!check.setSpacing(spacing, isMetric))
				return false;
			if (m_mem)
				m_mem->setSpacing(spacing, isMetric);
			if (m_gl)
				m_gl->setSpacing(spacing, isMetric);
		}
		signalPropertiesChanged.emitSignal(this);
		return true;
	}

	// Both copies receive the same value, so they stay in step and neither current flag changes.
	void SharedImage::setShift(double shift)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_mem)
				m_mem->setShift(shift);
			if (m_gl)
				m_gl->setShift(shift);
		}
		signalPropertiesChanged.emitSignal(this);
	}

	void SharedImage::setScale(double scale)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_mem)
				m_mem->setScale(scale);
			if (m_gl)
				m_gl->setScale(scale);
		}
		signalPropertiesChanged.emitSignal(this);
	}

	bool SharedImage::syncMemUnlocked() const
	{
		if (m_memCurrent && m_mem)
			return true;
		// With no newer GPU pixels to fetch, whatever CPU copy exists is accepted.
		if (!m_gl || !m_glCurrent)
			return m_mem != nullptr;
		if (!GL::hasCurrentContext())
		{
			LOG_WARN(SharedImageDetail::kCategory, "No GL context on this thread: the CPU copy cannot be refreshed from the newer GPU copy");
			return false;
		}
		// An existing CPU object is refilled in place, so pointers handed out by mem() stay valid.
		// A new one is stored in m_mem only once the download has succeeded.
		std::shared_ptr<MemImage> target = m_mem;
		if (!target)
			target = std::shared_ptr<MemImage>(MemImage::create(m_gl->descriptor()));
		if (!target || !m_gl->download(*target))
		{
			LOG_WARN(SharedImageDetail::kCategory, "Reading the GPU copy of an image failed");
			return false;
		}
		m_mem = std::move(target);
		m_memCurrent = true;
		return true;
	}

	bool SharedImage::syncGlUnlocked() const
	{
		if (m_glCurrent && m_gl)
			return true;
		if (!m_mem)
			return false;
		// Pixel types without a GPU form and threads without a context end here quietly, before
		// any GPU call is made.
		if (!GlImage::hasGpuForm(m_mem->type()) || !GL::hasCurrentContext())
			return false;
		if (m_gl)
		{
			// Uploading into the existing GPU object keeps pointers from gl() valid. On failure
			// m_glCurrent stays false, so the next request tries again.
			if (!m_gl->upload(*m_mem))
			{
				LOG_WARN(SharedImageDetail::kCategory, "Uploading an image to the GPU failed");
				return false;
			}
		}
		else
		{
			auto gl = std::make_shared<GlImage>(*m_mem);
			if (!gl->isValid())
			{
				LOG_WARN(SharedImageDetail::kCategory, "Creating the GPU copy of an image failed");
				return false;
			}
			m_gl = std::move(gl);
		}
		m_glCurrent = true;
		return true;
	}

	bool SharedImage::syncMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return syncMemUnlocked();
	}

	bool SharedImage::syncGl() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return syncGlUnlocked();
	}

	bool SharedImage::sync() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Both syncs run before the results are combined, so a failed CPU refresh does not skip
		// the GPU one. If the GPU copy is newer, the first call downloads and the second returns
		// at once; if the CPU copy is newer, it is the other way round.
		const bool mem = syncMemUnlocked();
		const bool gl = syncGlUnlocked();
		return mem && gl;
	}

	bool SharedImage::makeExclusive(Image::Location location)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (location == Image::Memory)
		{
			// The sync must come before the reset, because the copy about to be dropped may hold
			// the only current pixels.
			if (!syncMemUnlocked())
				return false;
			m_gl.reset();
			m_glCurrent = false;
			return true;
		}
		if (!syncGlUnlocked())
			return false;
		m_mem.reset();
		m_memCurrent = false;
		return true;
	}

	std::shared_ptr<MemImage> SharedImage::sharedMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_mem)
			return nullptr;
		if (!m_memCurrent)
			syncMemUnlocked();
		return m_mem;
	}

	// The sync result is not tested, so without a context a stale CPU copy is returned as it is;
	// gl() returns null in the matching case. The image keeps ownership, and the pointer ends with
	// the copy when assign or makeExclusive drops it.
	MemImage* SharedImage::mem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		syncMemUnlocked();
		return m_mem.get();
	}

	Image* SharedImage::img() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return const_cast<Image*>(currentUnlocked());
	}

	GlImage* SharedImage::gl() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!syncGlUnlocked())
			return nullptr;
		return m_gl.get();
	}

	std::shared_ptr<const GlImage> SharedImage::hasGl() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_gl;
	}

	bool SharedImage::hasMem() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_mem != nullptr;
	}

	void SharedImage::setDirtyMem()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Without this check an absent CPU copy would be marked as current and the GPU copy as
			// stale, leaving no valid source for a sync.
			if (m_mem)
			{
				m_memCurrent = true;
				m_glCurrent = false;
			}
		}
		++m_dirtyMemCount;
		signalImageChanged.emitSignal(this);
	}

	void SharedImage::setDirtyGl()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_gl)
			{
				// Only the flags flip here; the download waits until the CPU copy is next asked
				// for.
				m_glCurrent = true;
				m_memCurrent = false;
			}
		}
		++m_dirtyGlCount;
		signalImageChanged.emitSignal(this);
	}

	bool SharedImage::isMemCurrent() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_mem && m_memCurrent;
	}

	bool SharedImage::isGlCurrent() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_gl && m_glCurrent;
	}

	// Only the image-to-world matrix is stored. This direction is inverted on each call, so the
	// stored matrix must be invertible.
	Eigen::Matrix4d SharedImage::matrix() const { return matrixToWorld().inverse(); }

	void SharedImage::setMatrix(const Eigen::Matrix4d& worldToImage) { setMatrixToWorld(worldToImage.inverse()); }

	Eigen::Matrix4d SharedImage::matrixToWorld() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_matrixToWorld;
	}

	void SharedImage::setMatrixToWorld(const Eigen::Matrix4d& imageToWorld)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_matrixToWorld = imageToWorld;
		}
		signalMatrixChanged.emitSignal(this);
	}

	// Scales by the extent and moves the origin to the centre: with an extent of 200 along x,
	// texture 0, 0.5 and 1 map to -100, 0 and 100. A single slice gets no shift along z, so w = 0
	// stays on the image plane.
	Eigen::Matrix4d SharedImage::textureToImageMatrix() const
	{
		const ImageDescriptor& d = descriptor();
		const Eigen::Vector3d e = d.extent();
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 0) = e.x();
		m(0, 3) = -0.5 * e.x();
		m(1, 1) = e.y();
		m(1, 3) = -0.5 * e.y();
		m(2, 2) = e.z();
		m(2, 3) = d.slices > 1 ? -0.5 * e.z() : 0.0;
		return m;
	}

	Eigen::Matrix4d SharedImage::imageToTextureMatrix() const { return textureToImageMatrix().inverse(); }

	// The right-hand factor applies first: texture to image, then image to world.
	Eigen::Matrix4d SharedImage::textureToWorldMatrix() const { return matrixToWorld() * textureToImageMatrix(); }

	Eigen::Matrix4d SharedImage::worldToTextureMatrix() const { return textureToWorldMatrix().inverse(); }

	Eigen::Matrix4d SharedImage::pixelToWorldMatrix() const { return descriptorWorld().pixelToWorldMatrix(); }

	Eigen::Matrix4d SharedImage::worldToPixelMatrix() const { return descriptorWorld().worldToPixelMatrix(); }

	Eigen::Vector3d SharedImage::pixelToWorld(const Eigen::Vector3d& pixel) const { return descriptorWorld().pixelToWorld(pixel); }

	Eigen::Vector3d SharedImage::worldToPixel(const Eigen::Vector3d& world) const { return descriptorWorld().worldToPixel(world); }

	// The handle is copied under the lock, so a reader keeps its mask alive even if setMask
	// replaces it meanwhile.
	std::shared_ptr<Mask> SharedImage::mask() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_mask;
	}

	void SharedImage::setMask(std::shared_ptr<Mask> mask)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_mask = std::move(mask);
		}
		signalPropertiesChanged.emitSignal(this);
	}

	std::shared_ptr<Deformation> SharedImage::deformation() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_deformation;
	}

	void SharedImage::setDeformation(std::shared_ptr<Deformation> deformation)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_deformation = std::move(deformation);
		}
		signalPropertiesChanged.emitSignal(this);
	}
}
