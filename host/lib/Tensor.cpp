#include "host/lib/Tensor.h"

#include <algorithm>
#include <istream>
#include <new>
#include <ostream>

namespace Ostrelan
{
	namespace
	{
		/// A zeroed array of `count` doubles, none for 0; std::bad_alloc for a count out of range.
		std::unique_ptr<double[]> allocate(int64_t count)
		{
			if (count < 0 || count >= Tensor<1>::kExtentLimit)
				throw std::bad_alloc();
			if (count == 0)
				return nullptr;
			return std::unique_ptr<double[]>(new double[size_t(count)]());
		}
	}

	Tensor<1>::Tensor(int64_t count)
		: m_extent(count)
		, m_elements(allocate(count))
	{
		announceDataChanged();
	}

	Tensor<1>::~Tensor()
	{
		// Guards and other receivers see the whole tensor while they hear of its deletion.
		announceDeletion();
	}

	std::string Tensor<1>::description() const { return "Tensor of size " + std::to_string(m_extent); }

	bool Tensor<1>::write(std::ostream& stream) const
	{
		if (!stream)
			return false;
		const int64_t extent = m_extent;
		stream.write(reinterpret_cast<const char*>(&extent), sizeof(extent));
		if (m_extent > 0)
			stream.write(reinterpret_cast<const char*>(m_elements.get()), std::streamsize(byteSize()));
		return bool(stream);
	}

	bool Tensor<1>::read(std::istream& stream)
	{
		int64_t extent = 0;
		if (!stream.read(reinterpret_cast<char*>(&extent), sizeof(extent)))
			return false;
		if (extent <= 0 || extent >= kExtentLimit)
			return false;
		// Read in chunks into a growing buffer, so that a stream announcing far more elements than it
		// holds fails at its end instead of making the tensor reserve the announced size first.
		constexpr int64_t kChunk = int64_t(1) << 16;
		std::vector<double> values;
		while (int64_t(values.size()) < extent)
		{
			const int64_t n = std::min(kChunk, extent - int64_t(values.size()));
			const size_t at = values.size();
			values.resize(at + size_t(n));
			if (!stream.read(reinterpret_cast<char*>(values.data() + at), std::streamsize(n) * std::streamsize(sizeof(double))))
				return false;
		}
		std::unique_ptr<double[]> elements = allocate(extent);
		std::copy(values.begin(), values.end(), elements.get());
		m_elements = std::move(elements);
		m_extent = extent;
		announceDataChanged();
		return true;
	}

	void Tensor<1>::resize(int64_t extent)
	{
		if (extent != m_extent)
		{
			std::unique_ptr<double[]> elements = allocate(extent);
			m_elements = std::move(elements);
			m_extent = extent;
		}
		announceDataChanged();
	}

	Tensor<1>::ConstAccess::ConstAccess(const Tensor<1>& tensor)
		: m_tensor(const_cast<Tensor<1>*>(&tensor))
	{
		const Data* guarded = &tensor;
		m_tensor->signalDeleted.connect(this, [this, guarded](Data* deleted) {
			if (deleted == guarded)
				m_tensor = nullptr;
		});
	}

	Tensor<1>::ConstAccess::~ConstAccess() { disconnectAll(); }

	const double* Tensor<1>::ConstAccess::data() const { return m_tensor ? m_tensor->m_elements.get() : nullptr; }

	int64_t Tensor<1>::ConstAccess::size() const { return m_tensor ? m_tensor->m_extent : 0; }

	Tensor<1>::Access::Access(Tensor<1>& tensor)
		: ConstAccess(tensor)
	{
	}

	double* Tensor<1>::Access::data() const { return m_tensor ? m_tensor->m_elements.get() : nullptr; }
}
