#pragma once

#include "host/core/Signal.h"
#include "host/lib/Data.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	/// Base of the tensors: a data object holding a dense array of doubles of some rank.
	class TensorBase : public Data
	{
	public:
		/// "Tensor of size " followed by the extents separated by " x ".
		virtual std::string description() const = 0;
		virtual int rank() const = 0;
		/// The product of the extents.
		virtual int64_t count() const = 0;
		/// count() × 8.
		virtual int64_t byteSize() const = 0;
		/// The extents.
		virtual std::vector<int64_t> shape() const = 0;
		/// Writes the extents (8 bytes each, native byte order) and then the elements (doubles). False when
		/// the stream was already failed or failed while writing.
		virtual bool write(std::ostream& stream) const = 0;
		/// Reads what write() wrote. False, with the tensor unchanged, when the stream fails, an extent is
		/// negative or too large for its byte size to fit in 64 bits, fewer elements follow than the extents
		/// ask for, or the tensor would be empty. On success the data-changed signal is emitted.
		virtual bool read(std::istream& stream) = 0;
	};

	template <int Rank>
	class Tensor;

	/// A one-dimensional tensor of doubles, such as an intensity profile. The elements are reached through
	/// the guards ConstAccess and Access, which notice the tensor's deletion.
	template <>
	class Tensor<1> : public TensorBase
	{
	public:
		/// The largest extent whose byte size still fits in a signed 64-bit number, plus one.
		static constexpr int64_t kExtentLimit = int64_t(1) << 60;

		/// A tensor of `count` elements, all 0. A negative count, or one of 2^60 elements or more (whose
		/// byte size does not fit), throws std::bad_alloc; so does a failed allocation. Emits the
		/// data-changed signal.
		explicit Tensor(int64_t count);
		~Tensor() override;

		Tensor(const Tensor&) = delete;
		Tensor& operator=(const Tensor&) = delete;

		std::string description() const override;
		int rank() const override { return 1; }
		int64_t count() const override { return m_extent; }
		int64_t byteSize() const override { return m_extent * int64_t(sizeof(double)); }
		std::vector<int64_t> shape() const override { return {m_extent}; }
		bool write(std::ostream& stream) const override;
		bool read(std::istream& stream) override;

		/// Changes the extent. When the element count changes, the elements become a new array of zeros
		/// (none for 0); otherwise they stay. The new array is made before the old one is given up, so a
		/// failed allocation (std::bad_alloc, also for a negative or too large extent) leaves the tensor as
		/// it was. Emits the data-changed signal, also when nothing changed.
		void resize(int64_t extent);

		/// Read access to the elements, valid as long as the tensor lives: tensor() and data() turn null
		/// when the tensor is deleted. A guard is bound to one tensor and cannot be copied.
		class ConstAccess : public SignalReceiver
		{
		public:
			explicit ConstAccess(const Tensor<1>& tensor);
			ConstAccess(const ConstAccess&) = delete;
			ConstAccess& operator=(const ConstAccess&) = delete;
			~ConstAccess() override;

			/// The tensor, or null once it was deleted.
			const Tensor<1>* tensor() const { return m_tensor; }
			/// The elements; null once the tensor was deleted or while it is empty.
			const double* data() const;
			/// The element count; 0 once the tensor was deleted.
			int64_t size() const;
			/// Element i of a tensor that still exists (unchecked).
			double operator[](int64_t i) const { return data()[i]; }

		protected:
			Tensor<1>* m_tensor;
		};

		/// Read and write access; writing announces nothing by itself (call announceDataChanged()).
		class Access : public ConstAccess
		{
		public:
			explicit Access(Tensor<1>& tensor);

			Tensor<1>* tensor() const { return m_tensor; }
			double* data() const;
			double& operator[](int64_t i) const { return data()[i]; }
		};

	private:
		int64_t m_extent = 0;
		std::unique_ptr<double[]> m_elements; // null when the extent is 0
	};
}
